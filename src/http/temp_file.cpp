/*
 * Opens a scratch file for reading and writing, first without a name and, failing that, under a
 * name it removes at once; the caller gets the owning descriptor.
 */
#include "http/temp_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zarvo::http {

base::Result<base::FileDescriptor> openUnnamedTempFile() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env && *env) ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Just the errors that can mean O_TMPFILE is not supported lead to the second way; others, such
  // as a missing directory, are reported.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = dir;
    if (name.back() != '/') name += '/';
    name += "zarvo-spool-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return base::fail(std::string("creating temporary file: ") + std::strerror(errno));
  return base::FileDescriptor(fd);
}

}  // namespace zarvo::http
