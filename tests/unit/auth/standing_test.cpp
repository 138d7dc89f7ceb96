/*
 * Tests how long a staff session stays valid once the employee's password has been looked up. A
 * test puts employees into FakeErp, builds a StaffStanding over it with a 30 second recheck and
 * passes the time in by hand, so nothing has to wait. stands() may run the lookup and can
 * therefore return an error, while mayStand() answers from what earlier calls left behind. The
 * fixture initialises the session store before each of its tests. The last test compares passwords
 * directly, with neither database nor fixture.
 */
#include "auth/standing.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "auth/session.hpp"
#include "db/database.hpp"

namespace zarvo::auth {
namespace {

using Clock = StaffStanding::Clock;
using namespace std::chrono_literals;

// The ERP's employees by id: the password of each active one; the lookups it answered.
class FakeErp : public db::Database {
 public:
  // Gives one row when there is a password and no row otherwise, so a resigned employee is a
  // missing row, while one without a password is a row with a default cell.
  class Rows : public db::Rows {
   public:
    explicit Rows(std::optional<db::Cell> password) : password_(std::move(password)) {}
    // exchange() returns the old flag: the first call reports whether there is a row, and later
    // calls return false.
    base::Result<bool> next() override { return !std::exchange(done_, true) && password_.has_value(); }
    int columnCount() const override { return 1; }
    // Valid only after next() has returned true, since the optional is dereferenced unchecked.
    const db::Cell& cell(int) const override { return *password_; }

   private:
    std::optional<db::Cell> password_;
    bool done_ = false;
  };

  std::map<std::string, db::Cell> active;
  bool failing = false;
  int lookups = 0;

  base::Result<std::unique_ptr<db::Rows>> query(std::string_view sql, const db::Params& p) override {
    // The fake does not read the SQL, so without this check a different statement would be
    // answered as if it were the lookup.
    EXPECT_EQ(sql, kStandingLookup);
    // Counted before the failure branch, so a failed lookup counts too.
    ++lookups;
    if (failing) return base::fail("connection refused");
    auto it = active.find(std::get<std::string>(p.at(0)));
    // The cell is copied, so a later change to the map does not alter rows already handed out.
    return std::make_unique<Rows>(it == active.end() ? std::nullopt : std::optional<db::Cell>(it->second));
  }
  base::Result<std::int64_t> exec(std::string_view, const db::Params&) override { return base::fail("not used"); }
  base::Result<std::unique_ptr<db::Transaction>> begin() override { return base::fail("not used"); }
  base::Result<void> ping() override { return {}; }
};

class Standing : public ::testing::Test {
 protected:
  void SetUp() override { initSessionStore("standing-test-key"); }
  void TearDown() override { initSessionStore(""); }
};

TEST_F(Standing, ActiveWithTheSamePasswordStandsAndIsLookedUpOncePerRecheck) {
  FakeErp erp;
  erp.active["E1"] = std::string("secret");
  StaffStanding standing(erp, 30s);
  const std::string tag = credentialTag("E1", "secret");
  auto t0 = Clock::now();
  // All three times lie less than 30 s after the first lookup, so that one lookup serves them.
  for (auto at : {0s, 1s, 29s}) EXPECT_EQ(standing.stands("E1", tag, t0 + at), true);
  EXPECT_EQ(erp.lookups, 1);
  // The recheck is due at exactly 30 s, not just after it.
  EXPECT_EQ(standing.stands("E1", tag, t0 + 30s), true);
  EXPECT_EQ(erp.lookups, 2);
}

TEST_F(Standing, AChangeInTheErpEndsTheSessionAtTheNextRecheck) {
  struct Case {
    const char* what;
    void (*change)(FakeErp&);
  } cases[] = {
      {"resigned", [](FakeErp& e) { e.active.erase("E1"); }},
      {"another password", [](FakeErp& e) { e.active["E1"] = std::string("changed"); }},
      {"the password in another letter case", [](FakeErp& e) { e.active["E1"] = std::string("Secret"); }},
      {"no password", [](FakeErp& e) { e.active["E1"] = db::Cell{}; }},
  };
  for (const Case& c : cases) {
    FakeErp erp;
    erp.active["E1"] = std::string("secret");
    StaffStanding standing(erp, 30s);
    const std::string tag = credentialTag("E1", "secret");
    auto t0 = Clock::now();
    ASSERT_EQ(standing.stands("E1", tag, t0), true) << c.what;
    c.change(erp);
    EXPECT_EQ(standing.stands("E1", tag, t0 + 10s), true) << c.what;  // still within the recheck
    EXPECT_TRUE(standing.mayStand("E1", tag)) << c.what;
    // This call repeats the lookup and sees the change; its answer replaces the remembered one,
    // which mayStand() then reads.
    EXPECT_EQ(standing.stands("E1", tag, t0 + 30s), false) << c.what;
    // What the check before a body sees, without asking the database.
    EXPECT_FALSE(standing.mayStand("E1", tag)) << c.what;
  }
}

TEST_F(Standing, ASessionWithoutTheTagOrWithAnotherEmployeesNeverStands) {
  FakeErp erp;
  erp.active["E1"] = std::string("secret");
  erp.active["E2"] = std::string("secret");
  StaffStanding standing(erp, 30s);
  auto now = Clock::now();
  EXPECT_EQ(standing.stands("E1", "", now), false);
  // Both employees have the same password, so this fails only because the tag also depends on the
  // employee id.
  EXPECT_EQ(standing.stands("E1", credentialTag("E2", "secret"), now), false);
  EXPECT_EQ(standing.stands("E1", credentialTag("E1", "secret   "), now), true);  // padding is not part of it
  EXPECT_TRUE(standing.mayStand("E9", "anything"));  // nothing known: the database decides later
}

TEST_F(Standing, ALoginIsRememberedSoANewPasswordStandsAtOnce) {
  FakeErp erp;
  erp.active["E1"] = std::string("old");
  StaffStanding standing(erp, 30s);
  auto t0 = Clock::now();
  ASSERT_EQ(standing.stands("E1", credentialTag("E1", "old"), t0), true);
  erp.active["E1"] = std::string("new");
  // Replaces the tag held for E1 without a lookup. One second later the new tag stands and the old
  // one is refused, both from memory, so the count stays at the 1 made at t0.
  standing.remember("E1", credentialTag("E1", "new"), t0 + 1s);
  EXPECT_EQ(standing.stands("E1", credentialTag("E1", "new"), t0 + 2s), true);
  EXPECT_EQ(standing.stands("E1", credentialTag("E1", "old"), t0 + 2s), false);
  EXPECT_EQ(erp.lookups, 1);
}

TEST_F(Standing, ADatabaseFailureIsReportedAndWhatWasKnownStays) {
  FakeErp erp;
  erp.active["E1"] = std::string("secret");
  StaffStanding standing(erp, 30s);
  const std::string tag = credentialTag("E1", "secret");
  auto t0 = Clock::now();
  ASSERT_EQ(standing.stands("E1", tag, t0), true);
  erp.failing = true;
  // At 31 s the recheck is due and its lookup fails. The failure comes back as an error instead of
  // false, so a caller can tell an outage from an ended session.
  auto later = standing.stands("E1", tag, t0 + 31s);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message, "connection refused");
  EXPECT_TRUE(standing.mayStand("E1", tag));
}

TEST(PasswordMatches, ByteForByte) {
  EXPECT_TRUE(passwordMatches("abc", "abc"));
  // Trailing blanks are dropped from the first argument only; the next line swaps the two and must
  // fail.
  EXPECT_TRUE(passwordMatches("abc  ", "abc"));
  EXPECT_FALSE(passwordMatches("abc", "abc  "));
  EXPECT_FALSE(passwordMatches("abc", "ABC"));
  EXPECT_FALSE(passwordMatches("abc", "ab"));
  EXPECT_FALSE(passwordMatches("", "x"));
  EXPECT_TRUE(passwordMatches("", ""));
  // The comparison covers the full length of three bytes; stopping at the NUL would make this
  // equal to "a".
  EXPECT_FALSE(passwordMatches(std::string("a\0b", 3), "a"));
  EXPECT_EQ(storedPassword(" a b  "), " a b");
}

}  // namespace
}  // namespace zarvo::auth
