#pragma once
// The process settings. They come from the environment; a settings file named on the
// command line (--settings FILE, lines of NAME=value) supplies what the environment
// lacks. The session key and the database password are secrets: nothing here prints
// or logs them.
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zarvo::server {

struct Settings {
  std::string dbConnection;  // ZARVO_DB_CONNECTION
  std::string sessionKey;    // ZARVO_SESSION_KEY
  std::string siteDir;       // ZARVO_SITE_DIR: the working directory; empty keeps the current one
  std::string listen;        // ZARVO_LISTEN, default ":9900"
  int dbConnectTimeout = 15;     // ZARVO_DB_CONNECT_TIMEOUT: seconds to take a database connection
  int dbIdleConnections = 64;    // ZARVO_DB_IDLE_CONNECTIONS: idle connections the SQL Server pool keeps
};

// `environment` holds NAME=value entries (as environ does); `args` the command line
// without the program name. Fails on an unreadable settings file, an unknown argument,
// or a missing or empty session key or database connection.
base::Result<Settings> loadSettings(const std::vector<std::string>& args,
                                    const std::vector<std::string>& environment);

// Parses the lines of a settings file: NAME=value, blank lines and "#" comments ignored,
// blanks around the name and value trimmed, optional quotes around the value removed.
base::Result<std::map<std::string, std::string>> parseSettingsFile(const std::string& text);

}  // namespace zarvo::server
