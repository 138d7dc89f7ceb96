// Path confinement and opening for the file server.
#include "http/file_paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_descriptor.hpp"
#include "http/status.hpp"

namespace zarvo::http {

namespace fs = std::filesystem;

using base::FileDescriptor;

bool hasDotDotElement(std::string_view path) {
  std::size_t start = 0;
  // The index runs one past the last character so that the final element is checked too: in "a/.."
  // the match comes at i = 4, with start = 2. A name such as "a..b" does not match.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

void replyForErrno(ResponseWriter& w, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    // ELOOP is also what O_NOFOLLOW gives for a symbolic link, so a refused link looks like a
    // missing file.
    case ELOOP: notFound(w); return;
    case EACCES:
    case EPERM: errorReply(w, status::forbidden, "403 Forbidden"); return;
    default: errorReply(w, status::internalServerError, "500 Internal Server Error");
  }
}

std::optional<fs::path> confine(const Jail& jail, const fs::path& p, int& error) {
  if (!jail.active) return p;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(p, ec);
  if (ec) {
    error = ec.value();
    return std::nullopt;
  }
  const std::string& root = jail.root.native();
  const std::string& s = canonical.native();
  // The character after the root must be a slash, or "/srv/www2" would pass for root "/srv/www".
  // The index is in range because s is longer than root here; a root of "/" already ends with its
  // slash.
  bool inside = s == root || (s.starts_with(root) && (root.ends_with('/') || s[root.size()] == '/'));
  if (!inside) {
    error = ENOENT;
    return std::nullopt;
  }
  return canonical;
}

int openEntry(const fs::path& p, bool rooted) {
  // O_NONBLOCK keeps the open of a pipe without a writer from hanging before the caller can look
  // at the file type.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rooted ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(p.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openBeneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    // EAGAIN means the kernel could not rule out an escape while something was being renamed or
    // mounted, so the lookup is repeated. An empty path opens the root itself.
    fd = ::syscall(SYS_openat2, root, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0 && errno == EXDEV) errno = ENOENT;  // leads out: as if it were not there
  return static_cast<int>(fd);
}

int rootDescriptor(const fs::path& root) {
  struct Cached {
    std::string path;
    FileDescriptor fd;
    std::chrono::steady_clock::time_point opened;
  };
  // Each thread has its own cache, so no lock is needed; a later call on the same thread may
  // replace the descriptor returned here.
  thread_local std::vector<Cached> cache;
  auto now = std::chrono::steady_clock::now();
  auto it = std::find_if(cache.begin(), cache.end(), [&](const Cached& c) { return c.path == root.native(); });
  if (it != cache.end() && now - it->opened < std::chrono::seconds(1)) return it->fd.get();
  int fd;
  do {
    fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Erasing the stale entry could change errno, which the caller reads.
    int saved = errno;
    if (it != cache.end()) cache.erase(it);
    errno = saved;
    return -1;
  }
  if (it != cache.end()) {
    it->fd.reset(fd);
    it->opened = now;
  } else {
    cache.push_back(Cached{root.native(), FileDescriptor(fd), now});
  }
  return fd;
}

}  // namespace zarvo::http
