#pragma once
// An open file descriptor that is closed when its owner goes away, and reading from and
// writing to one.
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace zarvo::base {

// Owns one descriptor (or none: a negative number). Moving hands the descriptor over.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it, for a caller that closes it itself.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Reads to the end of the file; `sizeHint` (the size fstat gave, say) saves growing the
// text step by step. An interrupted call is repeated. The error is the system's text for
// the failure.
Result<std::string> readAll(int fd, std::size_t sizeHint = 0);

// Writes every byte, however many write(2) calls that takes; an interrupted call is
// repeated. The error is the system's text for the failure ("No space left on device").
Result<void> writeAll(int fd, std::string_view bytes);

}  // namespace zarvo::base
