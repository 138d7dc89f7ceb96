#include "content/upload.hpp"
#include "base/file_descriptor.hpp"
#include "auth/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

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

std::string errnoText(int err) { return std::generic_category().message(err); }

StoreError storeError(StoreStep step, const fs::path& path, std::string message) {
  return StoreError{step, path, base::Error{std::move(message)}};
}

using base::FileDescriptor;

std::expected<int, StoreError> createFile(const fs::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos)
    return std::unexpected(storeError(StoreStep::create, path, fmt::format("open {}: {}", native, errnoText(EINVAL))));
  int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(storeError(StoreStep::create, path, fmt::format("open {}: {}", native, errnoText(err))));
  }
  return fd;
}

base::Result<void> writeAll(int fd, const fs::path& path, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return base::fail(fmt::format("write {}: {}", path.native(), errnoText(err)));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

constexpr std::size_t kCopyBuffer = 1 << 20;

}  // namespace

std::expected<void, StoreError> storeUpload(const fs::path& dir, std::string_view storedName, std::istream& part) {
  fs::path path = dir / fs::path(std::string(storedName));
  auto fd = createFile(path);
  if (!fd) return std::unexpected(fd.error());
  FileDescriptor file(*fd);
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    part.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = static_cast<std::size_t>(part.gcount());
    if (got > 0) {
      if (auto ok = writeAll(file.get(), path, buffer.data(), got); !ok)
        return std::unexpected(storeError(StoreStep::copy, path, ok.error().message));
    }
    if (part.eof()) break;
    if (part.fail() || part.bad())
      return std::unexpected(storeError(StoreStep::copy, path, "read uploaded part: input/output error"));
  }
  return {};
}

std::expected<void, StoreError> storeUpload(const fs::path& dir, std::string_view storedName,
                                            const http::FilePart& part) {
  fs::path path = dir / fs::path(std::string(storedName));
  if (!part.tempFile.empty()) {
    auto in = part.open();
    if (!in) return std::unexpected(storeError(StoreStep::open, path, in.error().message));
    return storeUpload(dir, storedName, **in);
  }
  // A part held in memory is written straight from its bytes.
  auto fd = createFile(path);
  if (!fd) return std::unexpected(fd.error());
  FileDescriptor file(*fd);
  if (auto ok = writeAll(file.get(), path, part.memory.data(), part.memory.size()); !ok)
    return std::unexpected(storeError(StoreStep::copy, path, ok.error().message));
  return {};
}

std::vector<const http::FilePart*> uploadedImages(const http::Form& form) {
  auto images = form.files("PN_IMAGES");
  if (images.empty()) images = form.files("PN_IMAGES[]");
  return images;
}

std::string sessionUserName(http::Request& r) {
  const std::string* name = auth::getSession(r).find("user_name");
  return name ? *name : std::string();
}

}  // namespace zarvo::content
