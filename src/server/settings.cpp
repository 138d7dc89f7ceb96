/*
 * Builds one checked Settings value from the environment, optional settings files and the command
 * line, or returns the text of the first thing found wrong. loadSettings merges the sources into a
 * map from name to value, then reads the map through a single lookup that also remembers which
 * names were asked for. That record is what lets it list unrecognised names at the end. The
 * helpers before it each judge one piece of text or one path and hold no state, so they can be
 * called in isolation.
 */
#include "server/settings.hpp"

#include <tuple>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <boost/url/parse.hpp>

#include "base/text.hpp"

namespace zarvo::server {

// Accepts plain decimals such as "2.5" (2500 ms), above zero and up to 31,536,000 seconds, which
// is 365 days.
base::Result<std::chrono::milliseconds> parseSeconds(const std::string& text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // from_chars stops at the first character it cannot use, so "5s" or "1e3" (fixed notation has no
  // exponent) leaves end short of the text's end and is refused. It does read "inf" and "nan"; NaN
  // would pass both range comparisons, hence the isfinite test.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 31'536'000)
    return base::fail(fmt::format("\"{}\" is not a number of seconds", text));
  // A tiny positive value must not become zero: 0.0001 s rounds to 0 ms and is raised to 1 ms.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

// Resolves both paths against startDir and returns the absolute result, or an error when it falls
// within the site folder. An absolute path ignores startDir, and an empty siteDir means startDir
// itself.
base::Result<std::string> pathOutsideSite(std::string_view setting, const std::string& path, const std::string& siteDir,
                                          const std::filesystem::path& startDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // weakly_canonical follows the symbolic links of the part that exists and tidies the rest, so a
  // link or ".." leading into the site folder is noticed, while a file still to be created is no
  // error.
  fs::path written = fs::weakly_canonical(startDir / path, ec);
  if (ec) return base::fail(fmt::format("{}: cannot resolve {}: {}", setting, path, ec.message()));
  fs::path site = fs::weakly_canonical(startDir / (siteDir.empty() ? std::string(".") : siteDir), ec);
  if (ec) return base::fail(fmt::format("{}: cannot resolve the site folder {}: {}", setting, siteDir, ec.message()));
  // Inside: the site folder itself or anything below it, compared element by element.
  auto [siteEnd, writtenAt] = std::mismatch(site.begin(), site.end(), written.begin(), written.end());
  // With site /srv/site, /srv/site/logs uses up all the site's elements and is inside; /srv/site2
  // differs at the last element and is outside, which a plain text prefix test would get wrong.
  // The second case covers a site path ending in a slash, whose last element is empty.
  bool inside = siteEnd == site.end() || (std::next(siteEnd) == site.end() && siteEnd->empty());
  if (inside)
    return base::fail(
        fmt::format("{}: {} lies inside the site folder {}, whose files anyone may fetch; "
                    "choose a place outside it (a relative path is taken from the folder the "
                    "server was started in)",
                    setting, written.string(), site.string()));
  return written.string();
}

// Checks the port alone and leaves the host part unexamined. The last colon is the separator, so
// "[::1]:9900" gives 9900.
base::Result<unsigned> listenPort(std::string_view listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos)
    return base::fail(fmt::format("\"{}\" is not HOST:PORT (such as :9900 or 127.0.0.1:9901)", listen));
  std::string_view text = listen.substr(colon + 1);
  // The length limit counts characters, so "000080" is refused although its value would be in
  // range.
  auto port = text.size() <= 5 ? base::parseDecimal<unsigned>(text) : std::nullopt;
  if (!port || *port < 1 || *port > 65535)
    return base::fail(fmt::format("the port \"{}\" is not a whole number from 1 to 65535", text));
  return *port;
}

base::Result<std::string> parseOrigin(const std::string& text) {
  auto url = boost::urls::parse_absolute_uri(text);
  auto bad = [&] { return base::fail(fmt::format("\"{}\" is not an origin such as https://www.example.co.th", text)); };
  if (!url || !url->has_authority() || url->host().empty() || url->has_userinfo() || url->has_query() ||
      url->has_fragment() || !(url->path().empty() || url->path() == "/"))
    return bad();
  std::string scheme = base::asciiLower(url->scheme());
  if (scheme != "http" && scheme != "https") return bad();
  std::string origin = scheme + "://" + base::asciiLower(url->host());
  if (url->has_port()) origin += ":" + std::string(url->port());
  return origin;
}

// When a name occurs twice in the text, the later line wins. Skipped lines still count towards the
// number given in an error.
base::Result<std::map<std::string, std::string>> parseSettingsFile(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = std::string(base::trim(line));
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line = std::string(base::trim(std::string_view(line).substr(7)));
    // The first "=" splits the line, so a value may hold more of them, as "driver=sqlite;dir=PATH"
    // does.
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return base::fail(fmt::format("line {}: expected NAME=value", number));
    std::string name(base::trim(std::string_view(line).substr(0, eq)));
    std::string value(base::trim(std::string_view(line).substr(eq + 1)));
    // One matching pair of quotes is taken off, with no escapes inside. The size test keeps a
    // value that is a single quote character from being treated as a pair. A "#" after a value
    // stays part of it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    values[name] = value;
  }
  return values;
}

base::Result<Settings> loadSettings(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                                    SettingsUse use) {
  // Precedence rests on emplace, which never replaces an existing entry: the environment goes in
  // first, then the files in argument order, so an earlier file beats a later one. A variable that
  // is set but empty also occupies its name and hides the file's value.
  std::map<std::string, std::string> values;
  for (const auto& entry : environment) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) values.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string file;
    // A final "--settings" with no file after it matches neither form and is reported as an
    // unknown argument.
    if (args[i] == "--settings" && i + 1 < args.size()) {
      file = args[++i];
    } else if (args[i].starts_with("--settings=")) {
      file = args[i].substr(11);
    } else {
      return base::fail(fmt::format("unknown argument \"{}\" (usage: zarvo-web [--settings FILE])", args[i]));
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::fail(fmt::format("cannot read settings file {}", file));
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parseSettingsFile(text.str());
    if (!parsed) return base::fail(fmt::format("settings file {}: {}", file, parsed.error().message));
    // The environment wins; the file only fills in what it lacks.
    for (auto& [name, value] : *parsed) values.emplace(name, value);
  }

  std::set<std::string, std::less<>> known;
  // Absent and empty look the same to callers. Read each setting through this lookup, and before
  // the check for unknown names below, or a valid name will be listed as unknown.
  auto get = [&](const char* name) {
    known.emplace(name);
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };
  Settings s;
  s.dbConnection = get("ZARVO_DB_CONNECTION");
  s.sessionKey = get("ZARVO_SESSION_KEY");
  s.siteDir = get("ZARVO_SITE_DIR");
  s.withdrawnDir = get("ZARVO_WITHDRAWN_DIR");
  s.listen = get("ZARVO_LISTEN");
  if (s.listen.empty()) s.listen = ":9900";
  if (auto port = listenPort(s.listen); !port) return base::fail(fmt::format("ZARVO_LISTEN: {}", port.error().message));
  s.tlsCert = get("ZARVO_TLS_CERT");
  s.tlsKey = get("ZARVO_TLS_KEY");
  // Both empty means no TLS and both filled means TLS; one without the other is an error.
  if (s.tlsCert.empty() != s.tlsKey.empty())
    return base::fail(fmt::format("{} is set but {} is missing or empty: HTTPS needs both the certificate and its key",
                                  s.tlsCert.empty() ? "ZARVO_TLS_KEY" : "ZARVO_TLS_CERT",
                                  s.tlsCert.empty() ? "ZARVO_TLS_CERT" : "ZARVO_TLS_KEY"));
  // Whole numbers within [low, high]; an absent or empty setting keeps the default.
  auto number = [&](const char* name, int low, int high, int& out) -> base::Result<void> {
    std::string text = get(name);
    if (text.empty()) return {};
    auto value = base::parseDecimal<int>(text);
    if (!value || *value < low || *value > high)
      return base::fail(fmt::format("{} must be a whole number from {} to {}, not \"{}\"", name, low, high, text));
    out = *value;
    return {};
  };
  if (auto ok = number("ZARVO_DB_CONNECT_TIMEOUT", 1, 3600, s.dbConnectTimeout); !ok)
    return std::unexpected(ok.error());
  if (auto ok = number("ZARVO_DB_IDLE_CONNECTIONS", 0, 10000, s.dbIdleConnections); !ok)
    return std::unexpected(ok.error());
  // The entries must all deduce to the same tuple type for the list to compile. Each carries a
  // pointer into s, so writing through the copied binding still sets the real field.
  for (auto [name, low, high, field] : {std::tuple{"ZARVO_HSTS_MAX_AGE", 0, 63072000, &s.hstsMaxAge},
                                        std::tuple{"ZARVO_LOGIN_WINDOW", 1, 86400, &s.loginWindow},
                                        std::tuple{"ZARVO_LOGIN_ADDRESS_LIMIT", 1, 100000, &s.loginAddressLimit},
                                        std::tuple{"ZARVO_LOGIN_USER_LIMIT", 1, 100000, &s.loginUserLimit},
                                        std::tuple{"ZARVO_STAFF_RECHECK", 1, 60, &s.staffRecheck}}) {
    if (auto ok = number(name, low, high, *field); !ok) return std::unexpected(ok.error());
  }

  for (auto [name, field] :
       {std::pair{"ZARVO_HEADER_TIMEOUT", &s.headerTimeout}, std::pair{"ZARVO_KEEPALIVE_TIMEOUT", &s.keepAliveTimeout},
        std::pair{"ZARVO_BODY_TIMEOUT", &s.bodyTimeout}, std::pair{"ZARVO_SEND_TIMEOUT", &s.sendTimeout},
        std::pair{"ZARVO_STOP_TIMEOUT", &s.stopTimeout}}) {
    std::string value = get(name);
    if (value.empty()) continue;
    auto d = parseSeconds(value);
    if (!d) return base::fail(fmt::format("{}: {}", name, d.error().message));
    *field = *d;
  }
  for (auto [name, field] :
       {std::pair{"ZARVO_MAX_CONNECTIONS", &s.maxConnections}, std::pair{"ZARVO_WORKERS", &s.workers},
        std::pair{"ZARVO_LOOPS", &s.loops}, std::pair{"ZARVO_CLIENT_CONNECTIONS", &s.connectionsPerClient},
        std::pair{"ZARVO_IMAGE_WORKERS", &s.imageWorkers}}) {
    std::string value = get(name);
    if (value.empty()) continue;
    auto n = base::parseDecimal<std::size_t>(value);
    // Unlike the number helper's settings, these cannot be set to zero; leaving the name empty
    // keeps the default.
    if (!n || *n == 0 || *n > 10'000'000)
      return base::fail(fmt::format("{}: \"{}\" is not a positive whole number", name, value));
    *field = *n;
  }

  // Each event loop is a thread with descriptors of its own; more than this is a typo.
  if (s.loops > 1024) return base::fail(fmt::format("ZARVO_LOOPS: {} event loops is more than 1024", s.loops));

  // Sizes in bytes.
  for (auto [name, field] :
       {std::pair{"ZARVO_FORM_BODY_LIMIT", &s.formBodyLimit}, std::pair{"ZARVO_HEADER_MEMORY", &s.headerMemory},
        std::pair{"ZARVO_BODY_MEMORY", &s.bodyMemory}}) {
    std::string value = get(name);
    if (value.empty()) continue;
    auto n = base::parseDecimal<std::size_t>(value);
    // The upper bound is 2^40 bytes, 1 TiB.
    if (!n || *n == 0 || *n > (std::size_t{1} << 40))
      return base::fail(fmt::format("{}: \"{}\" is not a positive number of bytes", name, value));
    *field = *n;
  }

  if (std::string value = get("ZARVO_MAX_IMAGE_BYTES"); !value.empty()) {
    auto n = base::parseDecimal<std::uint64_t>(value);
    if (!n || *n == 0)
      return base::fail(fmt::format("ZARVO_MAX_IMAGE_BYTES: \"{}\" is not a positive whole number of bytes", value));
    s.maxImageBytes = *n;
  }

  auto proxies = http::TrustedProxies::parse(get("ZARVO_TRUSTED_PROXIES"));
  if (!proxies) return base::fail(fmt::format("ZARVO_TRUSTED_PROXIES: {}", proxies.error().message));
  s.trustedProxies = std::move(*proxies);

  s.publicOrigin = get("ZARVO_PUBLIC_ORIGIN");
  if (!s.publicOrigin.empty()) {
    auto origin = parseOrigin(s.publicOrigin);
    if (!origin) return base::fail(fmt::format("ZARVO_PUBLIC_ORIGIN: {}", origin.error().message));
    s.publicOrigin = *origin;
  }

  if (std::string v = get("ZARVO_ACCESS_LOG"); !v.empty()) s.accessLog = v;
  // "off" and "stderr" are keywords, so a log file with such a name has to be written as "./off".
  // The default goes through this check too.
  if (s.accessLog != "off" && s.accessLog != "stderr") {
    std::error_code ec;
    auto start = std::filesystem::current_path(ec);
    auto outside = pathOutsideSite("ZARVO_ACCESS_LOG", s.accessLog, s.siteDir, start);
    if (!outside) return std::unexpected(outside.error());
    // Keeping the resolved path means it still points to the same place if the process later
    // changes its working folder.
    s.accessLog = *outside;
  }
  if (std::string v = get("ZARVO_ACCESS_LOG_FORMAT"); !v.empty()) {
    if (v != "combined" && v != "json")
      return base::fail(fmt::format("ZARVO_ACCESS_LOG_FORMAT must be combined or json, not \"{}\"", v));
    s.accessLogFormat = v;
  }
  if (!s.withdrawnDir.empty()) {
    std::error_code ec;
    auto outside = pathOutsideSite("ZARVO_WITHDRAWN_DIR", s.withdrawnDir, s.siteDir, std::filesystem::current_path(ec));
    if (!outside) return std::unexpected(outside.error());
    s.withdrawnDir = *outside;
  }
  if (std::string v = get("ZARVO_BACKUP_DIR"); !v.empty()) {
    std::error_code ec;
    auto outside = pathOutsideSite("ZARVO_BACKUP_DIR", v, s.siteDir, std::filesystem::current_path(ec));
    if (!outside) return std::unexpected(outside.error());
    s.backupDir = *outside;
  }
  if (std::string v = get("ZARVO_OPS_ACCESS"); !v.empty()) {
    if (v != "local" && v != "any")
      return base::fail(fmt::format("ZARVO_OPS_ACCESS must be local or any, not \"{}\"", v));
    s.opsAccess = v;
  }

  // The project's own scripts and tests name the binary and the test backend in the
  // environment the server inherits: those are no settings, and no mistake either.
  auto toolName = [](const std::string& name) {
    return name == "ZARVO_BIN" || name == "ZARVO_KEEP_TMP" || name == "ZARVO_TDS_VERBOSE" ||
           name.starts_with("ZARVO_TEST_");
  };
  // Unknown names are collected, not refused, whether they came from the environment or a file.
  // Names without the prefix are passed over, since the environment holds plenty of unrelated
  // ones.
  for (const auto& [name, value] : values)
    if (name.starts_with("ZARVO_") && !known.contains(name) && !toolName(name)) s.unknownNames.push_back(name);

  // The key is demanded just for serving, whereas the database connection below is required
  // whatever the use. Both checks come last, so a malformed setting is reported ahead of a missing
  // one.
  if (s.sessionKey.empty() && use == SettingsUse::serve)
    return base::fail(
        "ZARVO_SESSION_KEY is missing or empty: set it to the key that signs staff "
        "session cookies (a long random text)");
  if (s.dbConnection.empty())
    return base::fail(
        "ZARVO_DB_CONNECTION is missing or empty: set it to a SQL Server connection "
        "string or to driver=sqlite;dir=PATH");
  return s;
}

}  // namespace zarvo::server
