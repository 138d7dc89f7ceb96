/*
 * Tests what keeps the log small: clip() shortens long text, RepeatFilter counts copies of a line
 * in place of writing them, and logLine() applies both. The filter is given its times by the
 * caller, so its tests never wait; the Log tests read what reaches stderr.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::base {
namespace {

TEST(Clip, ShortTextStaysLongTextIsCutWithItsLength) {
  EXPECT_EQ(clip("abc", 3), "abc");
  EXPECT_EQ(clip("", 3), "");
  EXPECT_EQ(clip("abcd", 3), "abc…(4 bytes)");
  // The prefix is 17 bytes long, which makes the whole path 61440 bytes. The call below passes no
  // limit and keeps 200 bytes.
  std::string path = "/backend_setting/" + std::string(61440 - 17, 'a');
  std::string got = clip(path);
  EXPECT_EQ(got, path.substr(0, 200) + "…(61440 bytes)");
  // A Thai letter is three bytes: the cut never splits one.
  std::string thai = "กขค";  // 9 bytes
  // A limit of 4 falls inside the second letter, so the cut moves back to 3 bytes. With a limit of
  // 2 not even the first letter fits and only the mark remains.
  EXPECT_EQ(clip(thai, 4), "ก…(9 bytes)");
  EXPECT_EQ(clip(thai, 6), "กข…(9 bytes)");
  EXPECT_EQ(clip(thai, 2), "…(9 bytes)");
}

TEST(RepeatFilter, CopiesWithinTheWindowAreCountedOnce) {
  using namespace std::chrono_literals;
  RepeatFilter f(1s, 1, 4);
  auto t0 = RepeatFilter::Clock::time_point{} + 100s;
  EXPECT_TRUE(f.admit("a", t0));
  EXPECT_TRUE(f.admit("b", t0));
  // 10ms * i / 10 is i milliseconds, so the last copy comes at 298 ms, within the window.
  for (int i = 0; i < 299; ++i) EXPECT_FALSE(f.admit("a", t0 + 10ms * i / 10));
  EXPECT_FALSE(f.admit("b", t0 + 500ms));
  // The window runs from the first copy and later copies do not extend it: b was repeated at 500
  // ms, yet both lines expire at 1 s.
  EXPECT_TRUE(f.expire(t0 + 999ms).empty());
  EXPECT_EQ(f.nextExpiry(), t0 + 1s);
  auto lines = f.expire(t0 + 1s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "a [repeated 299 more times]");
  EXPECT_EQ(lines[1], "b [repeated 1 more times]");
  // Forgotten: the next copy is written again, and a window without copies reports nothing.
  EXPECT_TRUE(f.admit("a", t0 + 2s));
  EXPECT_TRUE(f.expire(t0 + 4s).empty());
  EXPECT_EQ(f.nextExpiry(), RepeatFilter::Clock::time_point::max());
}

TEST(RepeatFilter, BeyondCapacityEveryLineIsWritten) {
  using namespace std::chrono_literals;
  RepeatFilter f(1s, 1, 2);
  auto t0 = RepeatFilter::Clock::time_point{} + 100s;
  EXPECT_TRUE(f.admit("a", t0));
  EXPECT_TRUE(f.admit("b", t0));
  // The two places are held by a and b, so c is not tracked and its second copy is written as
  // well.
  EXPECT_TRUE(f.admit("c", t0));
  EXPECT_TRUE(f.admit("c", t0));
  EXPECT_FALSE(f.admit("a", t0));
}

TEST(RepeatFilter, AFewCopiesAreWrittenBeforeCounting) {
  using namespace std::chrono_literals;
  RepeatFilter f(1s, 3);
  auto t0 = RepeatFilter::Clock::time_point{} + 100s;
  EXPECT_TRUE(f.admit("a", t0));
  EXPECT_TRUE(f.admit("a", t0 + 1ms));
  EXPECT_TRUE(f.admit("a", t0 + 2ms));
  EXPECT_FALSE(f.admit("a", t0 + 3ms));
  EXPECT_EQ(f.expire(t0 + 1s), std::vector<std::string>{"a [repeated 1 more times]"});
}

TEST(Log, RepeatedLineIsWrittenAFewTimesThenCounted) {
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) logLine("same line from the log test");
  // Brings out the pending count, so that the summary is in the captured text.
  flushLog();
  std::string out = ::testing::internal::GetCapturedStderr();
  std::size_t written = 0;
  // The newline in the search text leaves out the summary line, where a bracket follows. 10 lines
  // written and 40 counted make up the 50.
  for (std::size_t at = out.find("same line from the log test\n"); at != std::string::npos;
       at = out.find("same line from the log test\n", at + 1))
    ++written;
  EXPECT_EQ(written, 10u) << out;
  EXPECT_NE(out.find("same line from the log test [repeated 40 more times]\n"), std::string::npos) << out;
}

TEST(Log, NoLineIsLongerThanTheLimit) {
  ::testing::internal::CaptureStderr();
  logLine(std::string(100000, 'x'));
  std::string out = ::testing::internal::GetCapturedStderr();
  // The extra 100 bytes leave room for what surrounds the message, such as the length mark and the
  // newline.
  EXPECT_LT(out.size(), kMaxLogMessage + 100);
  EXPECT_NE(out.find("…(100000 bytes)\n"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::base
