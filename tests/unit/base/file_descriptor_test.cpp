/*
 * Tests that a descriptor is closed once, by its last owner, and that readAll() returns the whole
 * content or the system's error. Ownership is checked on pipes by asking the kernel whether a
 * number is still open.
 */
#include "base/file_descriptor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <string>

namespace zarvo::base {
namespace {

// F_GETFD changes nothing and fails on a closed number.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosedOnceByWhoeverHoldsItLast) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  {
    FileDescriptor a(fds[0]);
    FileDescriptor b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
    FileDescriptor c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FileDescriptor reader(fds[0]);
  // reset() closes the read end it held and takes over the write end, which release() then gives
  // up without closing.
  reader.reset(fds[1]);
  EXPECT_FALSE(isOpen(fds[0]));
  int released = reader.release();
  EXPECT_FALSE(reader);
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(ReadAll, WholeFileWhateverTheSizeHint) {
  std::string content;
  for (int i = 0; i < 50000; ++i) content += static_cast<char>('a' + i % 26);
  for (std::size_t hint : {std::size_t{0}, std::size_t{1}, content.size(), content.size() + 1, content.size() * 3}) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    // readAll() works on the descriptor beneath stdio, so buffered bytes must reach the file first
    // and the offset must go back to the start.
    std::fflush(f);
    int fd = ::fileno(f);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto got = readAll(fd, hint);
    std::fclose(f);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, content) << "hint " << hint;
  }
}

TEST(ReadAll, ErrorIsTheSystemsText) {
  auto got = readAll(-1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Bad file descriptor");
}

}  // namespace
}  // namespace zarvo::base
