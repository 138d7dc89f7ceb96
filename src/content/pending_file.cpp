// Writing an upload where nobody sees it, then publishing it whole: an unnamed file
// linked in, or a hidden name renamed, after its bytes reached the disk.
#include "content/pending_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

#include "base/error.hpp"
#include "images/location.hpp"

namespace zarvo::content {

namespace fs = std::filesystem;

StoreError storeError(StoreStep step, const fs::path& path, std::string message) {
  return StoreError{step, path, base::Error{std::move(message)}};
}

namespace {

// A hidden name in the folder, for a file not yet complete or about to replace another.
std::string hiddenName() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".upload-{:016x}-{}", random(), counter.fetch_add(1));
}

}  // namespace

std::expected<PendingFile, StoreError> PendingFile::create(const fs::path& dir, const fs::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos)
    return std::unexpected(
        storeError(StoreStep::create, path, fmt::format("open {}: {}", native, base::errnoText(EINVAL))));
  // A name the file system cannot hold is refused before any byte is copied.
  std::string folder = dir.empty() ? std::string(".") : dir.native();
  long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (path.filename().native().size() > static_cast<std::size_t>(nameMax > 0 ? nameMax : NAME_MAX))
    return std::unexpected(
        storeError(StoreStep::create, path, fmt::format("open {}: {}", native, base::errnoText(ENAMETOOLONG))));
  PendingFile file(path);
  file.fd_.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  if (!file.fd_ && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    for (int attempt = 0; attempt < 100 && !file.fd_; ++attempt) {
      file.hidden_ = dir / hiddenName();
      file.fd_.reset(::open(file.hidden_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!file.fd_ && errno != EEXIST) break;
    }
    if (!file.fd_) file.hidden_.clear();
  }
  if (!file.fd_) {
    int err = errno;
    return std::unexpected(
        storeError(StoreStep::create, path, fmt::format("open {}: {}", native, base::errnoText(err))));
  }
  return file;
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), hidden_(std::move(other.hidden_)), fd_(std::move(other.fd_)) {
  other.hidden_.clear();
}

std::expected<void, StoreError> PendingFile::append(std::string_view bytes) {
  if (auto ok = base::writeAll(fd_.get(), bytes); !ok)
    return std::unexpected(
        storeError(StoreStep::copy, path_, fmt::format("write {}: {}", path_.native(), ok.error().message)));
  return {};
}

std::expected<void, StoreError> PendingFile::publish() {
  if (auto cleaned = images::removeLocation(fd_.get()); !cleaned)
    return std::unexpected(
        storeError(StoreStep::copy, path_, fmt::format("location {}: {}", path_.native(), cleaned.error().message)));
  if (::fdatasync(fd_.get()) != 0) return copyFailure("sync");
  if (hidden_.empty()) {
    // Link the unnamed file in; a name already taken is replaced through a hidden one.
    if (linkTo(path_) == 0) return close();
    if (errno != EEXIST) return createFailure("link");
    fs::path temporary = path_.parent_path() / hiddenName();
    if (linkTo(temporary) != 0) return createFailure("link");
    hidden_ = std::move(temporary);
  }
  if (::rename(hidden_.c_str(), path_.c_str()) != 0) return createFailure("rename");
  hidden_.clear();
  return close();
}

void PendingFile::discard() {
  fd_.reset();
  if (!hidden_.empty()) ::unlink(hidden_.c_str());
  hidden_.clear();
}

// Gives the unnamed file a name: through /proc, or where that is not mounted, by its
// descriptor (which needs more privileges).
int PendingFile::linkTo(const fs::path& name) const {
  std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
  int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
  if (rc != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
    rc = ::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
  return rc;
}

std::expected<void, StoreError> PendingFile::close() {
  int fd = fd_.release();  // closed here, where its error is seen
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(path_.c_str());
    return std::unexpected(
        storeError(StoreStep::copy, path_, fmt::format("close {}: {}", path_.native(), base::errnoText(err))));
  }
  return {};
}

std::unexpected<StoreError> PendingFile::copyFailure(const char* what) {
  int err = errno;
  return std::unexpected(
      storeError(StoreStep::copy, path_, fmt::format("{} {}: {}", what, path_.native(), base::errnoText(err))));
}

std::unexpected<StoreError> PendingFile::createFailure(const char* what) {
  int err = errno;
  return std::unexpected(
      storeError(StoreStep::create, path_, fmt::format("{} {}: {}", what, path_.native(), base::errnoText(err))));
}

}  // namespace zarvo::content
