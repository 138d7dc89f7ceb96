#include "http/form.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spanstream>
#include <system_error>

#include "http/multipart.hpp"

namespace zarvo::http {

namespace {

// A URL-encoded body larger than this is refused rather than read into memory.
constexpr std::size_t kUrlEncodedBodyLimit = 10 << 20;
// Parts of one multipart form.
constexpr std::size_t kMaxParts = 1000;
constexpr std::size_t kBodyChunk = 64 << 10;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return base::fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  // Closes the descriptor, reporting a failed close (a write that did not reach the disk).
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

base::Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("multipart: writing temporary file: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates an empty temporary file for a part's bytes; its path goes into `path` at once
// so that the form removes it whatever happens next.
base::Result<int> createTempFile(std::filesystem::path& path) {
  const char* dir = std::getenv("TMPDIR");
  std::string name = (dir && *dir) ? dir : "/tmp";
  if (name.back() != '/') name += '/';
  name += "zarvo-upload-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(std::string("multipart: creating temporary file: ") + std::strerror(errno));
  path = name;
  return fd;
}

// Moves a part held in memory into a temporary file.
base::Result<void> spill(FilePart& part) {
  auto fd = createTempFile(part.tempFile);
  if (!fd) return std::unexpected(fd.error());
  FileDescriptor file(*fd);
  if (auto ok = writeAll(file.get(), part.memory); !ok) return ok;
  if (!file.close()) return base::fail(std::string("multipart: closing temporary file: ") + std::strerror(errno));
  std::string().swap(part.memory);
  return {};
}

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

// The request's Content-Length, when it has one that reads as a number.
std::optional<std::uint64_t> declaredLength(const Request& r) {
  std::string_view text = r.headers.get("Content-Length");
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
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
  const std::optional<std::uint64_t> length = declaredLength(r);
  std::size_t slack = 0;

  // Makes room for `need` more bytes of values by moving file parts to disk.
  auto makeRoom = [&](std::size_t need) -> base::Result<bool> {
    for (FilePart& part : form.fileParts) {
      if (held + need <= memoryLimit) break;
      if (!part.tempFile.empty() || part.memory.empty()) continue;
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
    FileDescriptor file;
    for (;;) {
      auto got = reader.readSome();
      if (!got) return std::unexpected(got.error());
      std::string_view bytes = *got;
      if (bytes.empty()) break;
      FilePart& part = form.fileParts[index];
      if (file.get() < 0 && held + part.memory.size() + bytes.size() > memoryLimit) {
        auto fd = createTempFile(part.tempFile);
        if (!fd) return std::unexpected(fd.error());
        file.reset(*fd);
        if (auto ok = writeAll(file.get(), part.memory); !ok) return ok;
        std::string().swap(part.memory);
      }
      if (file.get() >= 0) {
        if (auto ok = writeAll(file.get(), bytes); !ok) return ok;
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
    if (file.get() >= 0) {
      if (!file.close()) return base::fail(std::string("multipart: closing temporary file: ") + std::strerror(errno));
    } else {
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

base::Result<std::unique_ptr<std::istream>> FilePart::open() const {
  if (tempFile.empty()) {
    return std::make_unique<std::ispanstream>(std::span<const char>(memory.data(), memory.size()));
  }
  auto in = std::make_unique<std::ifstream>(tempFile, std::ios::binary);
  if (!in->is_open()) return base::fail("open " + tempFile.string() + ": " + std::strerror(errno));
  return in;
}

Form::Form(Form&& other) noexcept
    : queryValues(std::move(other.queryValues)),
      bodyValues(std::move(other.bodyValues)),
      fileParts(std::move(other.fileParts)) {
  other.fileParts.clear();
}

Form& Form::operator=(Form&& other) noexcept {
  if (this != &other) {
    for (const FilePart& part : fileParts)
      if (!part.tempFile.empty()) ::unlink(part.tempFile.c_str());
    queryValues = std::move(other.queryValues);
    bodyValues = std::move(other.bodyValues);
    fileParts = std::move(other.fileParts);
    other.fileParts.clear();
  }
  return *this;
}

Form::~Form() {
  for (const FilePart& part : fileParts)
    if (!part.tempFile.empty()) ::unlink(part.tempFile.c_str());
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
    auto name = unescape(item.substr(0, eq));
    if (!name) return std::unexpected(name.error());
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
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
  // On failure `form` goes out of scope here and takes its temporary files with it.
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
      if (body.size() + *n > kUrlEncodedBodyLimit) return base::fail("http: POST too large");
      body.append(chunk.data(), *n);
    }
    auto values = parseUrlEncoded(body);
    if (!values) return std::unexpected(values.error());
    form.bodyValues = std::move(*values);
  }
  return form;
}

}  // namespace zarvo::http
