#pragma once
// The process settings. They come from the environment; a settings file named on the
// command line (--settings FILE, lines of NAME=value) supplies what the environment
// lacks. The session key and the database password are secrets: nothing here prints
// or logs them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/client_address.hpp"

namespace zarvo::server {

struct Settings {
  std::string dbConnection;  // ZARVO_DB_CONNECTION
  std::string sessionKey;    // ZARVO_SESSION_KEY
  std::string siteDir;       // ZARVO_SITE_DIR: the working directory; empty keeps the current one
  std::string listen;        // ZARVO_LISTEN, default ":9900"
  // ZARVO_TLS_CERT and ZARVO_TLS_KEY: PEM files of the certificate and its key; given
  // together, the port speaks HTTPS; both absent, plain HTTP.
  std::string tlsCert;
  std::string tlsKey;
  int dbConnectTimeout = 15;   // ZARVO_DB_CONNECT_TIMEOUT: seconds to take a database connection
  int dbIdleConnections = 64;  // ZARVO_DB_IDLE_CONNECTIONS: idle connections the SQL Server pool keeps

  // Connection limits, in seconds in the environment (fractions allowed).
  std::chrono::milliseconds headerTimeout{60'000};     // ZARVO_HEADER_TIMEOUT: a whole request header
  std::chrono::milliseconds keepAliveTimeout{75'000};  // ZARVO_KEEPALIVE_TIMEOUT: idle between requests
  std::chrono::milliseconds bodyTimeout{60'000};       // ZARVO_BODY_TIMEOUT: a request body without progress
  std::chrono::milliseconds sendTimeout{60'000};       // ZARVO_SEND_TIMEOUT: a response without progress
  std::chrono::milliseconds stopTimeout{30'000};       // ZARVO_STOP_TIMEOUT: grace for requests at a stop
  std::size_t maxConnections = 0;                      // ZARVO_MAX_CONNECTIONS; 0: from the descriptor limit
  std::size_t workers = 64;                            // ZARVO_WORKERS: handlers running at once
  std::size_t loops = 0;                               // ZARVO_LOOPS: event loops; 0: one per usable core
  std::size_t formBodyLimit = 10u << 20;               // ZARVO_FORM_BODY_LIMIT: bytes of a URL-encoded body
  std::size_t connectionsPerClient = 256;              // ZARVO_CLIENT_CONNECTIONS: open connections per client
  std::size_t headerMemory = 64u << 20;                // ZARVO_HEADER_MEMORY: bytes for large headers, all together
  std::size_t bodyMemory = 256u << 20;  // ZARVO_BODY_MEMORY: bytes of bodies held in memory, all together
  // ZARVO_WITHDRAWN_DIR: where pictures taken off the site go (a deleted item's, one an
  // edit replaced), outside the site folder; empty: "withdrawn" beside the site folder.
  std::string withdrawnDir;
  // ZARVO_MAX_IMAGE_BYTES: the largest uploaded image the content endpoints store.
  std::uint64_t maxImageBytes = 20u << 20;
  // ZARVO_IMAGE_WORKERS: pictures whose sized copies are made at once (in the background
  // after a save, and for requests of copies not made yet).
  std::size_t imageWorkers = 2;
  // ZARVO_TRUSTED_PROXIES: addresses and networks of reverse proxies whose forwarded
  // client address is believed; empty (the default) trusts none.
  http::TrustedProxies trustedProxies;
  // ZARVO_PUBLIC_ORIGIN: the site's address as visitors type it ("https://www.example.co.th"),
  // for absolute links and the same-site check behind a proxy that rewrites Host; empty:
  // taken from each request's Host.
  std::string publicOrigin;
  // ZARVO_HSTS_MAX_AGE: seconds browsers are told to use only HTTPS for this host
  // (Strict-Transport-Security), sent only when the server speaks TLS itself; 0 (the
  // default) sends nothing.
  int hstsMaxAge = 0;
  // Login throttling (auth/throttle.hpp): ZARVO_LOGIN_WINDOW seconds a failure counts,
  // ZARVO_LOGIN_ADDRESS_LIMIT failures from one address, ZARVO_LOGIN_USER_LIMIT for one
  // user name from one address, before attempts are refused for a while.
  int loginWindow = 900;
  int loginAddressLimit = 10;
  int loginUserLimit = 5;
  // ZARVO_STAFF_RECHECK: seconds within which a staff session ends on this instance after
  // its employee resigned, its password changed or it logged out elsewhere (1 to 60).
  int staffRecheck = 30;

  // ZARVO_ACCESS_LOG: "off" (the default), "stderr", or the path of the access log file.
  std::string accessLog = "off";
  // ZARVO_ACCESS_LOG_FORMAT: "combined" (the default) or "json".
  std::string accessLogFormat = "combined";
  // ZARVO_OPS_ACCESS: who may ask /-/health, /-/ready and /-/metrics: "local" (the
  // default: peers on the loopback interface and trusted proxies) or "any".
  std::string opsAccess = "local";
  // ZARVO_BACKUP_DIR: the folder of the backup generations (as `zarvo-web backup DIR`
  // writes them), for the time of the last good backup in the numbers; empty: unknown.
  // Absolute once loaded, and never inside the site folder.
  std::string backupDir;

  // Names that begin with ZARVO_ in the environment or the settings file but are no
  // setting (a misspelt one, say): start-up warns about each.
  std::vector<std::string> unknownNames;
};

// What the settings are for: serving needs the session key, the operator's commands
// (backup, restore, images) do not.
enum class SettingsUse { serve, tool };

// `environment` holds NAME=value entries (as environ does); `args` the command line
// without the program name. Fails on an unreadable settings file, an unknown argument,
// or a missing or empty session key or database connection.
base::Result<Settings> loadSettings(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                                    SettingsUse use = SettingsUse::serve);

// "60", "0.5": seconds as a duration; fails on anything else or on zero.
base::Result<std::chrono::milliseconds> parseSeconds(const std::string& text);

// Where a file or folder the server writes (the access log, backups, withdrawn pictures)
// goes, as an absolute path: a relative `path` is taken from `startDir`, the folder the
// server was started in (never from the site folder it then works in). Fails, naming
// `setting`, when it lies inside the site folder `siteDir` (relative to `startDir`
// unless absolute; empty: `startDir` itself), where anyone could fetch it.
base::Result<std::string> pathOutsideSite(std::string_view setting, const std::string& path, const std::string& siteDir,
                                          const std::filesystem::path& startDir);

// The port of a listening address ("HOST:PORT", ":PORT"); fails unless it is a whole
// number from 1 to 65535.
base::Result<unsigned> listenPort(std::string_view listen);

// "HTTPS://Shop.Example:8443/" -> "https://shop.example:8443": scheme and host in lower
// case, no path. Fails on anything but an http or https origin.
base::Result<std::string> parseOrigin(const std::string& text);

// Parses the lines of a settings file: NAME=value, blank lines and "#" comments ignored,
// blanks around the name and value trimmed, optional quotes around the value removed.
base::Result<std::map<std::string, std::string>> parseSettingsFile(const std::string& text);

}  // namespace zarvo::server
