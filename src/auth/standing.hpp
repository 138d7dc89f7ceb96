#pragma once
// Whether a staff session still stands: its employee is still active ('NM') in the ERP
// and still has the password the session logged in with. A session cookie is good for
// 30 days, so without this an employee who resigned, or whose password was changed
// because it leaked, would keep the back office open for the rest of that time.
//
// The login writes the tag of the employee's id and password into the session
// (kSessionCredential; the tag is a MAC under the session key, so the cookie shows
// nothing of the password). The staff check compares it with the tag of the password
// the ERP holds now. What the ERP holds is kept per employee for `recheck` (at most a
// minute), so a staff page costs at most one lookup by primary key per employee and
// recheck period on each instance, and every instance sees a change within that time.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zarvo::db {
class Database;  // db/database.hpp; declared here so that this header does not make db's headers visible
}

namespace zarvo::auth {

// The ERP's current password of an active employee, by id.
inline constexpr std::string_view kStandingLookup =
    "SELECT US_PASSWD FROM ZARVODB.dbo.EMPLOYEE WHERE EMP_ID = @p1 AND EM_STATUS = 'NM'";

// The stored password as it is meant: the blanks a fixed-width column pads a value with
// are not part of it.
std::string_view storedPassword(std::string_view stored);

// Whether the submitted password is the stored one, byte for byte (letter case counts),
// in a time that does not depend on where they differ or on their lengths.
bool passwordMatches(std::string_view stored, std::string_view submitted);

// The session's credential tag for an employee and the password stored for them; empty
// when the session store has no key.
std::string credentialTag(std::string_view employeeId, std::string_view storedPassword);

class StaffStanding {
 public:
  using Clock = std::chrono::steady_clock;
  StaffStanding(db::Database& db, Clock::duration recheck) : db_(db), recheck_(recheck) {}

  // Whether the employee is active with the credential `tag`, asking the database when
  // what is known of them is older than the recheck period. When the database cannot
  // say: the failure, and what was known stays.
  base::Result<bool> stands(const std::string& employeeId, std::string_view tag, Clock::time_point now);
  // What is known without asking: false when the employee was last seen resigned or
  // with another credential, true otherwise (also when nothing is known). Never waits
  // on the database, so it may run before a request's body is read.
  bool mayStand(std::string_view employeeId, std::string_view tag) const;
  // What a login just read: the employee is active with the password of `tag`. A session
  // of a new password is then admitted at once, not after the recheck period.
  void remember(const std::string& employeeId, std::string tag, Clock::time_point now);

 private:
  struct Known {
    bool active = false;
    std::string tag;  // of the password stored when last looked up
    Clock::time_point seen;
  };
  db::Database& db_;
  Clock::duration recheck_;
  mutable std::mutex mu_;
  std::map<std::string, Known, std::less<>> known_;
};

// The process's check, made at start; none (every signed session stands) until then,
// as in tests of single handlers.
void initStaffStanding(db::Database& db, std::chrono::seconds recheck);
StaffStanding* staffStanding();

}  // namespace zarvo::auth
