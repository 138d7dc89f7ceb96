#include "content/upload.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_descriptor.hpp"
#include "base/log.hpp"
#include "images/images.hpp"
#include "images/location.hpp"

namespace zarvo::content {

namespace fs = std::filesystem;

fs::path promotionUploadDir() { return fs::path("images") / "promotions"; }
fs::path newsUploadDir() { return fs::path("images") / "news"; }

void makeUploadDir(const fs::path& dir) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);  // mkdir with 0777, the umask applies
}

std::int64_t uploadStamp() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::string clientFileName(std::string_view given) {
  auto slash = given.find_last_of("/\\");
  if (slash != std::string_view::npos) given.remove_prefix(slash + 1);
  if (given.size() >= 2 && given[1] == ':' &&
      ((given[0] >= 'A' && given[0] <= 'Z') || (given[0] >= 'a' && given[0] <= 'z')))
    given.remove_prefix(2);
  return std::string(given);
}

std::string promotionStoredName(std::int64_t stamp, std::size_t index, std::string_view clientName) {
  return fmt::format("{}_{}_{}", stamp, index, clientName);
}

std::string newsSavePrefix(std::int64_t stamp, std::size_t index) {
  return fmt::format("news_{}_{}_", stamp, index);
}

std::string newsUpdatePrefix(std::int64_t stamp, int slot) {
  return fmt::format("news_upd_{}_{}_", stamp, slot);
}

std::string cutBytes(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, limit));
}

std::string fitNewsFileName(std::string_view prefix, std::string_view clientName, FitVariant variant) {
  std::string out(prefix);
  if (prefix.size() + clientName.size() <= kNewsFileNameLimit) {
    out += clientName;
    return out;
  }
  // The extension starts at the last "." unless a path separator stands after it.
  std::string_view ext;
  for (std::size_t i = clientName.size(); i-- > 0;) {
    char c = clientName[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = clientName.substr(i);
      break;
    }
  }
  std::string_view stem = clientName.substr(0, clientName.size() - ext.size());
  auto room = static_cast<std::int64_t>(kNewsFileNameLimit) - static_cast<std::int64_t>(prefix.size()) -
              static_cast<std::int64_t>(ext.size());
  bool fits = variant == FitVariant::newsSave ? room >= 0 : room > 0;
  if (fits)
    out += stem.substr(0, static_cast<std::size_t>(room));
  else
    out += clientName.substr(0, 5);
  out += ext;
  return out;
}

namespace {

StoreError storeError(StoreStep step, const fs::path& path, std::string message) {
  return StoreError{step, path, base::Error{std::move(message)}};
}

base::Result<void> writeAll(int fd, const fs::path& path, std::string_view bytes) {
  if (auto ok = base::writeAll(fd, bytes); !ok)
    return base::fail(fmt::format("write {}: {}", path.native(), ok.error().message));
  return {};
}

// A hidden name in the folder, for a file not yet complete or about to replace another.
std::string hiddenName() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".upload-{:016x}-{}", random(), counter.fetch_add(1));
}

// A file being written into an upload folder. Nobody sees it under its stored name
// until it is complete: it is written as an unnamed file of the folder (O_TMPFILE) and
// linked in by publish(), or, where the file system has no unnamed files, under a
// hidden name that publish() renames. A file that is not published is removed, and an
// unnamed one cannot outlive the process.
class PendingFile {
 public:
  static std::expected<PendingFile, StoreError> create(const fs::path& dir, const fs::path& path) {
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos)
      return std::unexpected(storeError(StoreStep::create, path, fmt::format("open {}: {}", native, base::errnoText(EINVAL))));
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
      return std::unexpected(storeError(StoreStep::create, path, fmt::format("open {}: {}", native, base::errnoText(err))));
    }
    return file;
  }

  PendingFile(PendingFile&& other) noexcept
      : path_(std::move(other.path_)), hidden_(std::move(other.hidden_)), fd_(std::move(other.fd_)) {
    other.hidden_.clear();
  }
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile() { discard(); }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }

  // Makes the complete file appear under its stored name, replacing a file of that
  // name. The bytes reach the disk first, so the name never leads to a cut file, not
  // even after a power failure.
  // The picture's location metadata is removed first (in place, pixels untouched): no
  // stored file ever holds where a photo was taken.
  std::expected<void, StoreError> publish() {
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

  // Removes what was written; nothing stays under any name.
  void discard() {
    fd_.reset();
    if (!hidden_.empty()) ::unlink(hidden_.c_str());
    hidden_.clear();
  }

 private:
  explicit PendingFile(fs::path path) : path_(std::move(path)) {}

  // Gives the unnamed file a name: through /proc, or where that is not mounted, by its
  // descriptor (which needs more privileges).
  int linkTo(const fs::path& name) const {
    std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
    int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
      rc = ::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    return rc;
  }

  std::expected<void, StoreError> close() {
    int fd = fd_.release();  // closed here, where its error is seen
    if (::close(fd) != 0 && errno != EINTR) {
      int err = errno;
      ::unlink(path_.c_str());
      return std::unexpected(storeError(StoreStep::copy, path_, fmt::format("close {}: {}", path_.native(), base::errnoText(err))));
    }
    return {};
  }
  std::unexpected<StoreError> copyFailure(const char* what) {
    int err = errno;
    return std::unexpected(storeError(StoreStep::copy, path_, fmt::format("{} {}: {}", what, path_.native(), base::errnoText(err))));
  }
  std::unexpected<StoreError> createFailure(const char* what) {
    int err = errno;
    return std::unexpected(storeError(StoreStep::create, path_, fmt::format("{} {}: {}", what, path_.native(), base::errnoText(err))));
  }

  fs::path path_;
  fs::path hidden_;  // the file's hidden name, when it has one
  base::FileDescriptor fd_;
};

constexpr std::size_t kCopyBuffer = 1 << 20;

void counted(std::uint64_t bytes);

}  // namespace

std::expected<void, StoreError> storeUpload(const fs::path& dir, std::string_view storedName, std::istream& part) {
  auto file = PendingFile::create(dir, dir / fs::path(std::string(storedName)));
  if (!file) return std::unexpected(file.error());
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t total = 0;
  for (;;) {
    part.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = static_cast<std::size_t>(part.gcount());
    if (got > 0) {
      if (auto ok = writeAll(file->fd(), file->path(), std::string_view(buffer.data(), got)); !ok)
        return std::unexpected(storeError(StoreStep::copy, file->path(), ok.error().message));
      total += got;
    }
    if (part.eof() && !part.bad()) break;
    if (part.fail() || part.bad())
      return std::unexpected(storeError(StoreStep::copy, file->path(), "read uploaded part: input/output error"));
  }
  auto published = file->publish();
  if (published) counted(total);
  return published;
}

namespace {

ssize_t kernelCopy(int inFd, off_t* inOffset, int outFd, off_t* outOffset, std::size_t length, unsigned flags) {
  return ::copy_file_range(inFd, inOffset, outFd, outOffset, length, flags);
}

std::atomic<CopyFileRange> copyFileRange{&kernelCopy};

// Fills the new file with `length` bytes of `in` from `offset` on: by the kernel, page
// cache to page cache, as long as it copies; else (other file systems, old kernels, or
// a failure) the rest by read and write, which fail as a copy from a stream does.
std::expected<void, StoreError> copyRange(PendingFile& file, int in, std::uint64_t offset, std::uint64_t length) {
  constexpr std::size_t kMaxKernelCopy = 1u << 30;
  std::uint64_t done = 0;
  CopyFileRange copy = copyFileRange.load(std::memory_order_relaxed);
  while (copy && done < length) {
    auto from = static_cast<off_t>(offset + done);
    ssize_t n = copy(in, &from, file.fd(), nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kMaxKernelCopy)), 0);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Refused (EXDEV, ENOSYS, EINVAL, EOPNOTSUPP), failed, or the file ended early.
      copy = nullptr;
    }
  }
  std::vector<char> buffer;
  while (done < length) {
    if (buffer.empty()) buffer.resize(kCopyBuffer);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(storeError(StoreStep::copy, file.path(), "read uploaded part: input/output error"));
    if (auto ok = writeAll(file.fd(), file.path(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !ok)
      return std::unexpected(storeError(StoreStep::copy, file.path(), ok.error().message));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

void setCopyFileRange(CopyFileRange copy) { copyFileRange.store(copy ? copy : &kernelCopy); }

std::expected<void, StoreError> storeUpload(const fs::path& dir, std::string_view storedName,
                                            const http::FilePart& part) {
  fs::path path = dir / fs::path(std::string(storedName));
  if (part.inBody) {
    // The part lies in the request body's file: copied from there, never held in memory.
    auto in = part.descriptor();
    if (!in) return std::unexpected(storeError(StoreStep::open, path, in.error().message));
    auto file = PendingFile::create(dir, path);
    if (!file) return std::unexpected(file.error());
    if (auto ok = copyRange(*file, *in, part.offset, part.size); !ok) return ok;
    auto published = file->publish();
    if (published) counted(part.size);
    return published;
  }
  if (part.onDisk()) {
    auto in = part.open();
    if (!in) return std::unexpected(storeError(StoreStep::open, path, in.error().message));
    return storeUpload(dir, storedName, **in);
  }
  // A part held in memory is written straight from its bytes.
  auto file = PendingFile::create(dir, path);
  if (!file) return std::unexpected(file.error());
  if (auto ok = writeAll(file->fd(), path, part.memory); !ok)
    return std::unexpected(storeError(StoreStep::copy, path, ok.error().message));
  auto published = file->publish();
  if (published) counted(part.memory.size());
  return published;
}

UploadCounters& uploadCounters() {
  static UploadCounters counters;
  return counters;
}

namespace {
void counted(std::uint64_t bytes) {
  uploadCounters().stored.fetch_add(1, std::memory_order_relaxed);
  uploadCounters().bytes.fetch_add(bytes, std::memory_order_relaxed);
}
}  // namespace

void removeStoredUpload(const fs::path& dir, std::string_view storedName) {
  std::error_code ignored;
  fs::remove(dir / fs::path(std::string(storedName)), ignored);
}

namespace {
std::atomic<std::uint64_t> imageLimit{kDefaultMaxImageBytes};
}  // namespace

void setMaxImageBytes(std::uint64_t bytes) { imageLimit.store(bytes); }
std::uint64_t maxImageBytes() { return imageLimit.load(); }

std::uint64_t largestStaffForm(std::uint64_t fields) { return kPicturesPerStaffForm * maxImageBytes() + fields; }

std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1u << 20;
  if (bytes >= mib) {
    if (bytes % mib == 0) return fmt::format("{} MB", bytes / mib);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / mib);
  }
  return fmt::format("{} KB", std::max<std::uint64_t>(1, (bytes + 512) / 1024));
}

std::optional<std::string> refusedImages(const std::vector<const http::FilePart*>& images, std::uint64_t limit) {
  std::string message;
  for (const http::FilePart* part : images) {
    std::string name = clientFileName(part->fileName);
    std::string head;
    if (part->onDisk()) {
      auto in = part->open();
      if (!in) continue;  // the store reports it
      head.resize(images::kPictureHeadBytes);
      (*in)->read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<std::size_t>((*in)->gcount()));
    } else {
      head = part->memory.substr(0, images::kPictureHeadBytes);
    }
    std::string refusal;
    // HEIF and AVIF keep their location where it cannot be taken out safely: refused,
    // with the formats that are stored (the back office converts them in the browser).
    if (images::isHeifFamily(head))
      refusal = fmt::format("ไฟล์ \"{}\" เป็นรูปแบบ HEIC/HEIF/AVIF ซึ่งระบบไม่รับ กรุณาเลือกไฟล์ {}", name,
                            images::kAcceptedFormatsText);
    else if (!images::looksLikePicture(head))
      refusal = fmt::format("ไฟล์ \"{}\" ไม่ใช่รูปภาพ กรุณาเลือกไฟล์รูปภาพ ({})", name, images::kAcceptedFormatsText);
    else if (part->size > limit)
      refusal = fmt::format("ไฟล์ \"{}\" มีขนาด {} เกินขนาดสูงสุด {} ต่อรูป กรุณาลดขนาดรูปภาพก่อนอัปโหลด", name,
                            sizeText(part->size), sizeText(limit));
    if (refusal.empty()) continue;
    uploadCounters().refused.fetch_add(1, std::memory_order_relaxed);
    base::logf("❌ Refused upload \"{}\" ({} bytes): {}", name, part->size,
               images::isHeifFamily(head)       ? "HEIF/AVIF"
               : images::looksLikePicture(head) ? "too large"
                                                : "not a picture");
    if (!message.empty()) message += ' ';
    message += refusal;
  }
  if (message.empty()) return std::nullopt;
  message += " ไม่ได้บันทึกข้อมูล";
  return message;
}

std::vector<const http::FilePart*> uploadedImages(const http::Form& form) {
  auto images = form.files("PN_IMAGES");
  if (images.empty()) images = form.files("PN_IMAGES[]");
  return images;
}

}  // namespace zarvo::content
