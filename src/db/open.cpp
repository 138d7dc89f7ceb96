/*
 * Turns a connection string into an open database: a parse error goes back to the caller,
 * otherwise the settings choose SQLite or SQL Server, which alone takes the pool options.
 */
#include "db/connection_string.hpp"
#include "db/database.hpp"
#include "db/sqlite_backend.hpp"
#include "db/sqlserver.hpp"

namespace zarvo::db {

base::Result<std::unique_ptr<Database>> open(std::string_view connectionString,
                                             const SqlServerPoolOptions& sqlServerOptions) {
  auto settings = parseConnectionString(connectionString);
  if (!settings) return std::unexpected(settings.error());
  if (settings->isSqlite()) return openSqlite(*settings);
  return openSqlServer(*settings, sqlServerOptions);
}

}  // namespace zarvo::db
