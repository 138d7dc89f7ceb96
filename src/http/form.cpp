#include "http/form.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spanstream>
#include <system_error>
#include <vector>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "http/multipart.hpp"
#include "http/temp_file.hpp"

namespace zarvo::http {

namespace {

// Parts of one multipart form.
constexpr std::size_t kMaxParts = 1000;
constexpr std::size_t kBodyChunk = 64 << 10;

base::Result<void> writeTempFile(int fd, std::string_view bytes) {
  if (auto ok = base::writeAll(fd, bytes); !ok)
    return base::fail("multipart: writing temporary file: " + ok.error().message);
  return {};
}

// A part's bytes go to a temporary file that has no name (http/temp_file.hpp).
base::Result<std::shared_ptr<const base::FileDescriptor>> createTempFile() {
  auto file = openUnnamedTempFile();
  if (!file) return base::fail("multipart: " + file.error().message);
  return std::make_shared<const base::FileDescriptor>(std::move(*file));
}

// Moves a part held in memory into a temporary file.
base::Result<void> spill(FilePart& part) {
  auto file = createTempFile();
  if (!file) return std::unexpected(file.error());
  if (auto ok = writeTempFile((*file)->get(), part.memory); !ok) return ok;
  part.file = std::move(*file);
  std::string().swap(part.memory);
  return {};
}

// Reads a part's file with pread, so that each reader keeps its own position: a
// temporary file of the part from offset 0 to its end, or `length` bytes from `offset`
// of the body's file. A failed read, or a body file that ends before the part does,
// sets the stream's badbit.
class TempFileBuf : public std::streambuf {
 public:
  TempFileBuf(std::shared_ptr<const base::FileDescriptor> file, std::uint64_t offset,
              std::optional<std::uint64_t> length)
      : file_(std::move(file)), buffer_(kBodyChunk), offset_(offset), left_(length) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ && *left_ == 0) return traits_type::eof();
    std::size_t want =
        left_ ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), *left_)) : buffer_.size();
    for (;;) {
      ssize_t n = ::pread(file_->get(), buffer_.data(), want, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "read temporary file");
      if (n == 0 && left_) throw std::system_error(EIO, std::generic_category(), "read temporary file");
      if (n == 0) return traits_type::eof();
      offset_ += static_cast<std::uint64_t>(n);
      if (left_) *left_ -= static_cast<std::uint64_t>(n);
      setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  std::shared_ptr<const base::FileDescriptor> file_;
  std::vector<char> buffer_;
  std::uint64_t offset_;
  std::optional<std::uint64_t> left_;  // bytes still to read, when the part ends before the file
};

class TempFileStream : public std::istream {
 public:
  TempFileStream(std::shared_ptr<const base::FileDescriptor> file, std::uint64_t offset,
                 std::optional<std::uint64_t> length)
      : std::istream(nullptr), buf_(std::move(file), offset, length) {
    rdbuf(&buf_);
  }

 private:
  TempFileBuf buf_;
};

class EmptyBody : public BodyReader {
 public:
  base::Result<std::size_t> read(std::span<char>) override { return 0; }
};

// The request's body; a request built without one reads as empty.
BodyReader& bodyOf(Request& r) {
  static thread_local EmptyBody empty;
  return r.body ? *r.body : empty;
}

base::Result<std::vector<std::pair<std::string, std::string>>> parseQuery(const Request& r) {
  return parseUrlEncoded(r.rawQuery);
}

base::Result<void> readMultipart(Request& r, const HeaderValue& contentType, std::size_t memoryLimit, Form& form) {
  const std::string* boundary = contentType.param("boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200)
    return base::fail("no multipart boundary param in Content-Type");
  MultipartReader reader(bodyOf(r), *boundary);
  std::size_t held = 0;  // bytes of values and file parts kept in memory
  std::size_t parts = 0;
  // A file part held in memory gets room at once for what the rest of the body may
  // bring (within the limit), so that it is not copied from block to block as it grows.
  // Room it did not use is only address space; past `memoryLimit` of it in all, parts
  // give theirs back.
  const std::optional<std::uint64_t> length = parseContentLength(r.headers.get("Content-Length"));
  std::size_t slack = 0;
  // When the body is kept in a file, file parts stay where they lie in it: the form
  // holds a descriptor of its own for that file, so the bytes last as long as the form.
  std::shared_ptr<const base::FileDescriptor> bodyFile;
  if (auto kept = bodyOf(r).file()) {
    int fd = ::fcntl(kept->fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) bodyFile = std::make_shared<const base::FileDescriptor>(fd);  // else copied as any body
  }

  // Makes room for `need` more bytes of values by moving file parts to disk.
  auto makeRoom = [&](std::size_t need) -> base::Result<bool> {
    for (FilePart& part : form.fileParts) {
      if (held + need <= memoryLimit) break;
      if (part.onDisk() || part.memory.empty()) continue;
      std::size_t size = part.memory.size();
      if (auto ok = spill(part); !ok) return std::unexpected(ok.error());
      held -= size;
    }
    return held + need <= memoryLimit;
  };

  for (;;) {
    auto next = reader.nextPart();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    if (++parts > kMaxParts) return base::fail("multipart: message too large");
    const Headers& headers = **next;
    std::string_view dispositionText = headers.get("Content-Disposition");
    if (dispositionText.empty()) continue;
    auto disposition = parseContentDisposition(dispositionText);
    if (!disposition) return base::fail("multipart: Content-Disposition: " + disposition.error().message);
    if (disposition->value != "form-data") continue;
    const std::string* name = disposition->param("name");
    if (!name || name->empty()) continue;
    const std::string* fileName = disposition->param("filename");

    if (!fileName || fileName->empty()) {
      // A value; browsers send filename="" for a file input left empty, which is a value too.
      std::string value;
      for (;;) {
        auto bytes = reader.readSome();
        if (!bytes) return std::unexpected(bytes.error());
        if (bytes->empty()) break;
        auto room = makeRoom(bytes->size());
        if (!room) return std::unexpected(room.error());
        if (!*room) return base::fail("multipart: message too large");
        value.append(*bytes);
        held += bytes->size();
      }
      form.bodyValues.emplace_back(*name, std::move(value));
      continue;
    }

    form.fileParts.push_back(FilePart{*name, *fileName, std::string(headers.get("Content-Type"))});
    std::size_t index = form.fileParts.size() - 1;
    if (bodyFile) {
      auto extent = reader.locatePart();
      if (!extent) return std::unexpected(extent.error());
      if (*extent) {
        FilePart& part = form.fileParts[index];
        part.file = bodyFile;
        part.offset = (*extent)->offset;
        part.size = (*extent)->length;
        part.inBody = true;
        continue;
      }
    }
    int file = -1;  // the part's temporary file once it has one
    for (;;) {
      auto got = reader.readSome();
      if (!got) return std::unexpected(got.error());
      std::string_view bytes = *got;
      if (bytes.empty()) break;
      FilePart& part = form.fileParts[index];
      if (file < 0 && held + part.memory.size() + bytes.size() > memoryLimit) {
        if (auto ok = spill(part); !ok) return ok;
        file = part.file->get();
      }
      if (file >= 0) {
        if (auto ok = writeTempFile(file, bytes); !ok) return ok;
      } else {
        if (part.memory.empty() && length) {
          std::uint64_t offset = reader.bodyOffset();
          std::uint64_t rest = *length > offset ? *length - offset : 0;
          std::size_t room = memoryLimit - held;
          part.memory.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() + rest, room)));
        }
        part.memory.append(bytes);
      }
      part.size += bytes.size();
    }
    if (file < 0) {
      std::string& memory = form.fileParts[index].memory;
      held += memory.size();
      std::size_t spare = memory.capacity() - memory.size();
      if (slack + spare > memoryLimit) {
        memory.shrink_to_fit();
      } else {
        slack += spare;
      }
    }
  }
  return {};
}

}  // namespace

base::Result<int> FilePart::descriptor() const {
  if (!file || file->get() < 0) return base::fail("open temporary file: " + std::string(std::strerror(EBADF)));
  return file->get();
}

base::Result<std::unique_ptr<std::istream>> FilePart::open() const {
  if (!file) return std::make_unique<std::ispanstream>(std::span<const char>(memory.data(), memory.size()));
  if (auto fd = descriptor(); !fd) return std::unexpected(fd.error());
  return std::make_unique<TempFileStream>(file, offset, inBody ? std::optional<std::uint64_t>(size) : std::nullopt);
}

std::optional<std::string> Form::value(std::string_view name) const {
  for (const auto& [n, v] : queryValues)
    if (n == name) return v;
  for (const auto& [n, v] : bodyValues)
    if (n == name) return v;
  return std::nullopt;
}

std::string Form::get(std::string_view name) const { return value(name).value_or(std::string{}); }

std::vector<const FilePart*> Form::files(std::string_view name) const {
  std::vector<const FilePart*> out;
  for (const FilePart& part : fileParts)
    if (part.fieldName == name) out.push_back(&part);
  return out;
}

base::Result<std::vector<std::pair<std::string, std::string>>> parseUrlEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    auto name = base::decodePercent(item.substr(0, eq), base::Plus::asSpace);
    if (!name) return std::unexpected(name.error());
    auto value = base::decodePercent(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1),
                                     base::Plus::asSpace);
    if (!value) return std::unexpected(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

base::Result<Form> parseMultipartForm(Request& r, std::size_t memoryLimit) {
  auto contentType = parseMediaType(r.headers.get("Content-Type"));
  if (!contentType || contentType->value != "multipart/form-data")
    return base::fail("request Content-Type isn't multipart/form-data");
  Form form;
  auto query = parseQuery(r);
  if (!query) return std::unexpected(query.error());
  form.queryValues = std::move(*query);
  if (auto ok = readMultipart(r, *contentType, memoryLimit, form); !ok) return std::unexpected(ok.error());
  return form;
}

base::Result<Form> parseForm(Request& r, std::size_t memoryLimit) {
  auto contentType = parseMediaType(r.headers.get("Content-Type"));
  if (contentType && contentType->value == "multipart/form-data") return parseMultipartForm(r, memoryLimit);
  Form form;
  auto query = parseQuery(r);
  if (!query) return std::unexpected(query.error());
  form.queryValues = std::move(*query);
  if (contentType && contentType->value == "application/x-www-form-urlencoded") {
    std::string body;
    std::string chunk(kBodyChunk, '\0');
    for (;;) {
      auto n = bodyOf(r).read(chunk);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      // A larger body is refused rather than read into memory.
      if (body.size() + *n > r.formBodyLimit) return base::fail("http: POST too large");
      body.append(chunk.data(), *n);
    }
    auto values = parseUrlEncoded(body);
    if (!values) return std::unexpected(values.error());
    form.bodyValues = std::move(*values);
  }
  return form;
}

}  // namespace zarvo::http
