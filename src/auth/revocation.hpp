#pragma once
// The sessions ended by a logout. A session cookie carries everything the server knows,
// so a copy taken before a logout would stay good for the rest of its 30 days; a logout
// therefore writes the SHA-256 of the cookie's value (never the value itself) into
// CONFIG.dbo.REVOKED_SESSION with the time after which the cookie is too old anyway,
// and the staff check refuses a cookie found there. The list is in the database, so
// every instance sharing it agrees at once. Entries past their time are deleted at
// start and with every logout. A new embedded database gets the table with the rest of
// the schema; on SQL Server, which the server never alters, sql/ has the script.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.hpp"

namespace zarvo::db {
class Database;  // db/database.hpp; declared here so that this header does not make db's headers visible
}

namespace zarvo::auth {

inline constexpr std::string_view kRevokedLookup =
    "SELECT EXPIRES FROM CONFIG.dbo.REVOKED_SESSION WHERE TOKEN_HASH = @p1";
inline constexpr std::string_view kRevokedInsert =
    "INSERT INTO CONFIG.dbo.REVOKED_SESSION (TOKEN_HASH, EXPIRES) VALUES (@p1, @p2)";
inline constexpr std::string_view kRevokedCurrent =
    "SELECT TOKEN_HASH FROM CONFIG.dbo.REVOKED_SESSION WHERE EXPIRES >= @p1";
inline constexpr std::string_view kRevokedPurge = "DELETE FROM CONFIG.dbo.REVOKED_SESSION WHERE EXPIRES < @p1";

// Lower-case hexadecimal SHA-256 of a cookie value.
std::string cookieHash(std::string_view cookieValue);

class RevocationList {
 public:
  // Checks that the table answers and deletes expired entries. When it does not, the
  // list stays off: one log line says that logout cannot end sessions on the server,
  // and the server goes on without it.
  explicit RevocationList(db::Database& db);

  bool enabled() const { return enabled_; }
  // Whether the cookie value was revoked; false when the list is off.
  base::Result<bool> isRevoked(std::string_view cookieValue) const;
  // Puts the cookie value on the list until `expires` (seconds since 1970). Revoking a
  // value twice is not an error.
  base::Result<void> revoke(std::string_view cookieValue, std::int64_t expires, std::int64_t now) const;

  // The in-memory copy of the list, for the check made before a request's body is read,
  // which may not wait on the database: whether the cookie value is on the list as this
  // process last read it (or revoked or saw revoked since). Never waits.
  bool knownRevoked(std::string_view cookieValue) const;
  // Reads the whole list into the copy (refreshRevocations does this in the background).
  base::Result<void> refresh(std::int64_t now) const;

 private:
  db::Database& db_;
  bool enabled_ = false;
  mutable std::mutex mu_;
  mutable std::unordered_set<std::string> known_;  // cookie hashes
  void remember(std::string hash) const;
};

// The process's list, made at start once the database answers; none (no revocation)
// until then, as in tests of single handlers.
void initRevocationList(db::Database& db);
const RevocationList* revocationList();

// Refreshes the process's in-memory copy of the list every `period` on a thread of its
// own, so that a logout on another instance reaches this one's check before the body
// within that time. Does nothing while the list is off.
void refreshRevocations(std::chrono::seconds period);

}  // namespace zarvo::auth
