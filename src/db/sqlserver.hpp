#pragma once
// The SQL Server backend: a pool of ODBC connections through the FreeTDS driver (or
// another SQL Server ODBC driver named by the `driver` key).
#include <memory>

#include "base/error.hpp"
#include "db/connection_string.hpp"
#include "db/database.hpp"

namespace zarvo::db {

// Builds the pool from the settings `server`, `user id`, `password`, `port`,
// `database`, `encrypt` and optionally `driver`. Fails only when the settings cannot
// be turned into a driver connection string; no connection is made yet (ping() makes
// the first one and reports the driver's own diagnostic when it fails).
base::Result<std::unique_ptr<Database>> openSqlServer(const ConnectionSettings& settings);

}  // namespace zarvo::db
