#include "auth/standing.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "auth/session.hpp"
#include "db/database.hpp"
#include "db/kinds.hpp"

namespace zarvo::auth {

namespace {

// Signed sessions name only employees the ERP has had, so the list stays small; past
// this many, entries due for a recheck anyway are dropped.
constexpr std::size_t kMostKnown = 4096;

std::unique_ptr<StaffStanding>& theStanding() {
  static std::unique_ptr<StaffStanding> standing;
  return standing;
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

std::string_view storedPassword(std::string_view stored) {
  while (!stored.empty() && stored.back() == ' ') stored.remove_suffix(1);
  return stored;
}

bool passwordMatches(std::string_view stored, std::string_view submitted) {
  // Digests have one length whatever the passwords': comparing them in constant time
  // tells nothing of where, or whether in length, the two differ.
  auto a = sha256(storedPassword(stored));
  auto b = sha256(submitted);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string credentialTag(std::string_view employeeId, std::string_view stored) {
  std::string text;
  text.reserve(employeeId.size() + stored.size() + 1);
  text.append(employeeId).append("|").append(storedPassword(stored));
  auto tag = sessionStore().tag("credential", text);
  return tag ? *tag : std::string();
}

// The tag comes from a signed cookie, which nobody without the key can alter: comparing
// it needs no constant time.
base::Result<bool> StaffStanding::stands(const std::string& employeeId, std::string_view tag, Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(employeeId); it != known_.end() && now - it->second.seen < recheck_)
      return it->second.active && !tag.empty() && it->second.tag == tag;
  }
  auto rows = db_.query(kStandingLookup, {employeeId});
  if (!rows) return std::unexpected(rows.error());
  auto more = (*rows)->next();
  if (!more) return std::unexpected(more.error());
  Known k;
  k.seen = now;
  if (*more && !std::holds_alternative<std::monostate>((*rows)->cell(0))) {
    auto password = db::readText((*rows)->cell(0));
    if (!password) return std::unexpected(password.error());
    k.active = true;
    k.tag = credentialTag(employeeId, *password);
  }
  bool standing = k.active && !tag.empty() && k.tag == tag;
  std::lock_guard lock(mu_);
  if (known_.size() >= kMostKnown)
    std::erase_if(known_, [&](const auto& e) { return now - e.second.seen >= recheck_; });
  known_.insert_or_assign(employeeId, std::move(k));
  return standing;
}

bool StaffStanding::mayStand(std::string_view employeeId, std::string_view tag) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(employeeId);
  if (it == known_.end()) return true;
  return it->second.active && it->second.tag == tag;
}

void StaffStanding::remember(const std::string& employeeId, std::string tag, Clock::time_point now) {
  std::lock_guard lock(mu_);
  known_.insert_or_assign(employeeId, Known{true, std::move(tag), now});
}

void initStaffStanding(db::Database& db, std::chrono::seconds recheck) {
  theStanding() = std::make_unique<StaffStanding>(db, recheck);
}

StaffStanding* staffStanding() { return theStanding().get(); }

}  // namespace zarvo::auth
