// Directory listings of the file server.
#include "http/file_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "http/file_conditions.hpp"
#include "http/file_paths.hpp"
#include "http/http_date.hpp"
#include "http/status.hpp"

namespace zarvo::http {

namespace fs = std::filesystem;

namespace {

// A directory entry's name as a relative reference: percent-encoded so that no
// character of the name can act as URL syntax (":" would start a scheme, "?" a query).
std::string hrefFor(std::string_view name) { return base::encodePercent(name, boost::urls::unreserved_chars); }

}  // namespace

// The directory is read to its end before any header is set, so a failure to open or read it can
// still be answered with an error status.
void serveListing(Request& r, ResponseWriter& w, const fs::path& dir, const struct stat& st) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    replyForErrno(w, ec.value());
    return;
  }
  std::vector<std::string> names;
  // A failed increment sets ec and makes the iterator equal to the end, so the loop stops and the
  // check after it tells a failure from a complete list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // An entry whose type cannot be read is still listed, just without the slash.
    std::error_code typeError;
    if (it->is_directory(typeError)) name += '/';
    names.push_back(std::move(name));
  }
  if (ec) {
    replyForErrno(w, ec.value());
    return;
  }
  // Names compare byte by byte with the slash already on, so "a.txt" comes before "a/".
  std::sort(names.begin(), names.end());

  const std::int64_t modified = st.st_mtim.tv_sec;
  // If-None-Match takes precedence over the date, and a date that does not parse leads to the full
  // page.
  if (isGetOrHead(r) && !r.headers.has("If-None-Match") && r.headers.has("If-Modified-Since") && modified > 0) {
    if (auto date = parseHttpDate(trimSpace(r.headers.get("If-Modified-Since"))); date && modified <= *date) {
      writeNotModified(w);
      return;
    }
  }
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    bool isDir = name.ends_with('/');
    // The slash comes off before encoding, which would make it %2F, and is put back as it is: "a
    // b/" links to "a%20b/".
    std::string_view bare = isDir ? std::string_view(name).substr(0, name.size() - 1) : std::string_view(name);
    body += "<a href=\"";
    body += htmlEscape(hrefFor(bare));
    if (isDir) body += '/';
    body += "\">";
    body += htmlEscape(name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  Headers& h = w.headers();
  if (modified > 0) h.set("Last-Modified", httpDate(modified));
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status::ok);
  if (r.method != "HEAD") w.write(body);
}

}  // namespace zarvo::http
