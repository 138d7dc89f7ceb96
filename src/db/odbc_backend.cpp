#include "db/sqlserver.hpp"

namespace zarvo::db {

base::Result<std::unique_ptr<Database>> openSqlServer(const ConnectionSettings&) {
  return base::fail("the SQL Server backend is not built yet");
}

}  // namespace zarvo::db
