// Storing an uploaded part: copied from the request body's file by the kernel where it
// can, else read and written, into a pending file that is published whole; and the
// counts of what was stored.
#include "content/upload.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "content/pending_file.hpp"

namespace zarvo::content {

namespace fs = std::filesystem;

UploadCounters& uploadCounters() {
  static UploadCounters counters;
  return counters;
}

namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

void counted(std::uint64_t bytes) {
  uploadCounters().stored.fetch_add(1, std::memory_order_relaxed);
  uploadCounters().bytes.fetch_add(bytes, std::memory_order_relaxed);
}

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
    ssize_t n = copy(in, &from, file.fd(), nullptr,
                     static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kMaxKernelCopy)), 0);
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
    if (n <= 0)
      return std::unexpected(storeError(StoreStep::copy, file.path(), "read uploaded part: input/output error"));
    if (auto ok = file.append(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !ok)
      return std::unexpected(ok.error());
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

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
      if (auto ok = file->append(std::string_view(buffer.data(), got)); !ok) return std::unexpected(ok.error());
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
  if (auto ok = file->append(part.memory); !ok) return std::unexpected(ok.error());
  auto published = file->publish();
  if (published) counted(part.memory.size());
  return published;
}

void removeStoredUpload(const fs::path& dir, std::string_view storedName) {
  std::error_code ignored;
  fs::remove(dir / fs::path(std::string(storedName)), ignored);
}

}  // namespace zarvo::content
