/*
 * Keeps the hashes of logged-out cookies in two places: a database table that isRevoked asks, and
 * a set in memory that knownRevoked asks without a query. A logout goes through revoke, which
 * writes to both, and refresh replaces the set with the table's current rows. mu_ guards the set
 * and is not held while a query runs. initRevocationList has to come before refreshRevocations,
 * which starts no thread without an enabled list.
 */
#include "auth/revocation.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include "base/log.hpp"
#include "db/database.hpp"

namespace zarvo::auth {

namespace {

std::unique_ptr<RevocationList>& theList() {
  static std::unique_ptr<RevocationList> list;
  return list;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string cookieHash(std::string_view cookieValue) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(cookieValue.data(), cookieValue.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0x3C becomes "3c", so a 32-byte digest gives 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

RevocationList::RevocationList(db::Database& db) : db_(db) {
  // The purge doubles as the test that the table answers. enabled_ is set nowhere else, so a table
  // created later is noticed only by a new list.
  auto purged = db_.exec(kRevokedPurge, {nowSeconds()});
  if (!purged) {
    base::logf(
        "Session revocation list CONFIG.dbo.REVOKED_SESSION is not available: {}; logout cannot end "
        "sessions on the server (sql/sqlserver/revoked_session.sql creates the table on SQL Server; "
        "sql/sqlite/config_schema.sql, run again, on an embedded database made by an earlier version)",
        purged.error().message);
    return;
  }
  // Must precede refresh, which returns at once while the list is off. If that first read fails,
  // the list stays on with an empty copy.
  enabled_ = true;
  if (auto read = refresh(nowSeconds()); !read)
    base::logf("Database error reading the session revocation list: {}", read.error().message);
}

base::Result<bool> RevocationList::isRevoked(std::string_view cookieValue) const {
  if (!enabled_) return false;
  auto rows = db_.query(kRevokedLookup, {cookieHash(cookieValue)});
  if (!rows) return std::unexpected(rows.error());
  auto more = (*rows)->next();
  if (!more) return std::unexpected(more.error());
  // Lets knownRevoked refuse a cookie that another instance revoked without waiting for the next
  // refresh.
  if (*more) remember(cookieHash(cookieValue));
  return *more;
}

void RevocationList::remember(std::string hash) const {
  std::lock_guard lock(mu_);
  known_.insert(std::move(hash));
}

bool RevocationList::knownRevoked(std::string_view cookieValue) const {
  if (!enabled_) return false;
  std::string hash = cookieHash(cookieValue);
  std::lock_guard lock(mu_);
  return known_.contains(hash);
}

base::Result<void> RevocationList::refresh(std::int64_t now) const {
  if (!enabled_) return {};
  auto rows = db_.query(kRevokedCurrent, {now});
  if (!rows) return std::unexpected(rows.error());
  // Filled apart from known_, so a read that fails halfway leaves the old copy in use.
  std::unordered_set<std::string> current;
  for (;;) {
    auto more = (*rows)->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (const auto* hash = std::get_if<std::string>(&(*rows)->cell(0))) current.insert(*hash);
  }
  std::lock_guard lock(mu_);
  // The lock is destroyed before current, so the old hashes are freed after the mutex is released.
  known_.swap(current);
  return {};
}

base::Result<void> RevocationList::revoke(std::string_view cookieValue, std::int64_t expires, std::int64_t now) const {
  if (!enabled_) return {};
  std::string hash = cookieHash(cookieValue);
  // Comes before the insert, so that knownRevoked refuses the cookie here even if the database
  // write fails.
  remember(hash);
  auto inserted = db_.exec(kRevokedInsert, {hash, expires});
  if (!inserted) {
    // Logged out twice with the same cookie: the entry is already there.
    auto there = isRevoked(cookieValue);
    // Whatever made the insert fail, a row found by the lookup counts as success; otherwise the
    // insert's error is returned, not the lookup's.
    if (!there || !*there) return std::unexpected(inserted.error());
  }
  (void)db_.exec(kRevokedPurge, {now});
  return {};
}

// Replacing the list destroys the previous one, whose raw pointer the refresh thread keeps: do not
// call this again once that thread runs.
void initRevocationList(db::Database& db) { theList() = std::make_unique<RevocationList>(db); }

const RevocationList* revocationList() { return theList().get(); }

void refreshRevocations(std::chrono::seconds period) {
  const RevocationList* list = revocationList();
  if (!list || !list->enabled()) return;
  std::thread([list, period] {
    bool failing = false;
    for (;;) {
      // Sleeps first because the constructor has already read the list once.
      std::this_thread::sleep_for(period);
      auto done = list->refresh(nowSeconds());
      // One line when reading starts failing and one when it works again, not one a period.
      if (!done && !failing)
        base::logf("Database error reading the session revocation list: {}", done.error().message);
      else if (done && failing)
        base::logf("The session revocation list is read again");
      failing = !done;
    }
  }).detach();
}

}  // namespace zarvo::auth
