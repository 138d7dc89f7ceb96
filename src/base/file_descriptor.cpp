/*
 * Repeats write(2) and read(2) until all bytes are written or the file ends, since one call may
 * move fewer bytes than asked.
 */
#include "base/file_descriptor.hpp"

#include <cerrno>

namespace zarvo::base {

Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readAll(int fd, std::size_t sizeHint) {
  std::string text(sizeHint > 0 ? sizeHint : 16 * 1024, '\0');
  std::size_t have = 0;
  while (true) {
    // A full buffer must grow first: a read into no space returns 0, which would pass for the end
    // of the file.
    if (have == text.size()) text.resize(text.size() * 2);
    ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  return text;
}

}  // namespace zarvo::base
