#pragma once
// An open file descriptor that is closed when its owner goes away, and writing to one.
#include <unistd.h>

#include <string_view>

#include "base/error.hpp"

namespace zarvo::base {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes every byte, however many write(2) calls that takes; an interrupted call is
// repeated. The error is the system's text for the failure ("No space left on device").
Result<void> writeAll(int fd, std::string_view bytes);

}  // namespace zarvo::base
