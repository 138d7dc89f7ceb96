// The file routine and the rooted file server.
#include "http/file_server.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "http/compression.hpp"
#include "http/cookies.hpp"
#include "http/mime.hpp"
#include "base/file_descriptor.hpp"
#include "base/text.hpp"
#include "http/http_date.hpp"
#include "base/percent.hpp"
#include "http/status.hpp"

#include <boost/url/rfc/unreserved_chars.hpp>

namespace zarvo::http {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 64 << 10;
constexpr std::size_t kSniffLength = 512;
// A file up to this size that must be sniffed is read whole at once.
constexpr std::uint64_t kWholeReadLimit = 64 * 1024;
// More ranges than this in one request are served as the whole file.
constexpr std::size_t kMaxRanges = 64;

using base::FileDescriptor;

bool hasDotDotElement(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// The answer to a failed open or stat, by its error number.
void replyForErrno(ResponseWriter& w, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      notFound(w);
      return;
    case EACCES:
    case EPERM:
      errorReply(w, status::forbidden, "403 Forbidden");
      return;
    default:
      errorReply(w, status::internalServerError, "500 Internal Server Error");
  }
}

// A redirect whose Location stays relative, so that the browser resolves it against
// the URL it asked for, whatever prefix a route took off the path before we saw it.
void localRedirect(const Request& r, ResponseWriter& w, std::string location) {
  if (!r.rawQuery.empty()) {
    location += '?';
    location += r.rawQuery;
  }
  w.headers().set("Location", std::move(location));
  w.writeHeader(status::movedPermanently);
}

// The last element of a URL path, without trailing slashes.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}


// A directory entry's name as a relative reference: percent-encoded so that no
// character of the name can act as URL syntax (":" would start a scheme, "?" a query).
std::string hrefFor(std::string_view name) { return base::encodePercent(name, boost::urls::unreserved_chars); }

// ---- entity tags -----------------------------------------------------------

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// The members of an If-Match / If-None-Match list; "*" sets `any`. Parsing stops at
// the first malformed member.
std::vector<EntityTag> parseTagList(std::string_view list, bool& any) {
  std::vector<EntityTag> tags;
  any = false;
  for (;;) {
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t' || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) break;
    if (list.front() == '*') {
      any = true;
      list.remove_prefix(1);
      continue;
    }
    EntityTag tag;
    if (list.starts_with("W/")) {
      tag.weak = true;
      list.remove_prefix(2);
    }
    if (list.empty() || list.front() != '"') break;
    std::size_t close = list.find('"', 1);
    if (close == std::string_view::npos) break;
    tag.opaque = list.substr(0, close + 1);
    tags.push_back(tag);
    list.remove_prefix(close + 1);
  }
  return tags;
}

// ---- ranges ----------------------------------------------------------------

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeOutcome { Ignore, Satisfiable, Unsatisfiable };

// Decimal digits; a value too large for 64 bits saturates.
std::optional<std::uint64_t> parseDigits(std::string_view s) { return base::parseDecimalSaturating<std::uint64_t>(s); }

// A Range header against a representation of `size` bytes. Syntax this parser does not
// understand (another unit, a malformed range) makes the header ignored.
RangeOutcome parseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  header = trimSpace(header);
  if (!base::startsWithIgnoreCase(header, "bytes=")) return RangeOutcome::Ignore;
  header.remove_prefix(6);
  bool anySpec = false;
  while (!header.empty() || !anySpec) {
    std::size_t comma = header.find(',');
    std::string_view spec = trimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (spec.empty()) {
      if (header.empty() && !anySpec) return RangeOutcome::Ignore;
      continue;
    }
    anySpec = true;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::Ignore;
    std::string_view first = trimSpace(spec.substr(0, dash));
    std::string_view last = trimSpace(spec.substr(dash + 1));
    if (first.empty()) {
      auto suffix = parseDigits(last);
      if (!suffix) return RangeOutcome::Ignore;
      if (*suffix == 0 || size == 0) continue;  // unsatisfiable on its own
      std::uint64_t n = std::min(*suffix, size);
      out.push_back({size - n, n});
      continue;
    }
    auto from = parseDigits(first);
    if (!from) return RangeOutcome::Ignore;
    std::uint64_t to = UINT64_MAX;
    if (!last.empty()) {
      auto parsed = parseDigits(last);
      if (!parsed || *parsed < *from) return RangeOutcome::Ignore;
      to = *parsed;
    }
    if (*from >= size) continue;
    to = std::min(to, size - 1);
    out.push_back({*from, to - *from + 1});
  }
  return out.empty() ? RangeOutcome::Unsatisfiable : RangeOutcome::Satisfiable;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// ---- sending ---------------------------------------------------------------

// Copies [offset, offset+length) of the file to the response in kCopyChunk reads.
bool copyRange(int fd, std::uint64_t offset, std::uint64_t length, ResponseWriter& w, std::string& buffer) {
  buffer.resize(kCopyChunk);
  return copyFileRange(fd, offset, length, w, buffer);
}

std::string randomBoundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
  return out;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.headers();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  w.writeHeader(status::notModified);
}

enum class Precondition { Proceed, NotModified, Failed };

// The preconditions of RFC 9110 section 13.2.2, in their order.
Precondition evaluatePreconditions(const Request& r, std::string_view etag, std::int64_t modified) {
  const Headers& h = r.headers;
  bool any = false;
  if (h.has("If-Match")) {
    auto tags = parseTagList(h.get("If-Match"), any);
    bool match = any || std::any_of(tags.begin(), tags.end(), [&](const EntityTag& t) {
                   return !t.weak && !etag.starts_with("W/") && t.opaque == etag;
                 });
    if (!match) return Precondition::Failed;
  } else if (h.has("If-Unmodified-Since") && modified > 0) {
    if (auto date = parseHttpDate(trimSpace(h.get("If-Unmodified-Since"))); date && modified > *date)
      return Precondition::Failed;
  }
  if (h.has("If-None-Match")) {
    auto tags = parseTagList(h.get("If-None-Match"), any);
    std::string_view ours = etag.starts_with("W/") ? etag.substr(2) : etag;
    bool match = any || std::any_of(tags.begin(), tags.end(), [&](const EntityTag& t) { return t.opaque == ours; });
    if (match) return isGetOrHead(r) ? Precondition::NotModified : Precondition::Failed;
  } else if (isGetOrHead(r) && h.has("If-Modified-Since") && modified > 0) {
    if (auto date = parseHttpDate(trimSpace(h.get("If-Modified-Since"))); date && modified <= *date)
      return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

// Whether an If-Range condition (if any) lets the Range header apply.
bool ifRangeAllows(const Request& r, std::string_view etag, std::int64_t modified) {
  if (!r.headers.has("If-Range")) return true;
  std::string_view cond = trimSpace(r.headers.get("If-Range"));
  if (cond.starts_with("W/")) return false;  // weak tags never match here
  if (cond.starts_with('"')) return !etag.starts_with("W/") && cond == etag;
  auto date = parseHttpDate(cond);
  return date && modified > 0 && *date == modified;
}

// ---- precompressed siblings -----------------------------------------------

// Opens the precompressed sibling of the file being served: its name with the suffix
// (".br", ".gz") added. -1 when there is none.
using SiblingOpener = std::function<int(std::string_view suffix)>;

struct Sibling {
  ContentCoding coding = ContentCoding::identity;
  std::optional<FileDescriptor> file;
  std::uint64_t size = 0;
};

// A sibling stands for the file while it is a regular file with the file's modification
// time. The site's build sets that time to the millisecond, so the times match within
// two milliseconds; a file edited since has a later time and its siblings are stale.
bool isFreshSibling(const struct stat& file, const struct stat& sibling) {
  auto nanos = [](const struct stat& s) {
    return static_cast<std::int64_t>(s.st_mtim.tv_sec) * 1'000'000'000 + s.st_mtim.tv_nsec;
  };
  std::int64_t apart = nanos(file) - nanos(sibling);
  return S_ISREG(sibling.st_mode) && apart < 2'000'000 && apart > -2'000'000;
}

// Opens the fresh sibling in the coding the client accepts best, if there is one.
void chooseSibling(const Request& r, const struct stat& st, const SiblingOpener& open, Sibling& chosen) {
  CodingOffer offer;
  for (;;) {
    ContentCoding coding = negotiateCoding(r.headers, offer);
    if (coding == ContentCoding::identity) return;
    if (int fd = open(siblingSuffix(coding)); fd >= 0) {
      chosen.file.emplace(fd);
      struct stat sst {};
      if (::fstat(fd, &sst) == 0 && isFreshSibling(st, sst)) {
        chosen.coding = coding;
        chosen.size = static_cast<std::uint64_t>(sst.st_size);
        return;
      }
      chosen.file.reset();
    }
    (coding == ContentCoding::br ? offer.br : offer.gzip) = false;
  }
}

// The tag of a compressed form of the file: the file's tag marked with the coding.
std::string codedTag(std::string_view etag, ContentCoding coding) {
  if (etag.size() < 2 || etag.back() != '"') return std::string(etag);
  std::string out(etag.substr(0, etag.size() - 1));
  out += '-';
  out += codingName(coding);
  out += '"';
  return out;
}

void serveRegularFile(Request& r, ResponseWriter& w, int fd, const struct stat& st, std::string_view name,
                      const SiblingOpener& openSibling, std::string_view cacheControl) {
  Headers& h = w.headers();
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t modified = st.st_mtim.tv_sec;
  std::string etag(h.get("ETag"));
  if (etag.empty()) {
    auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    etag = fmt::format("\"{:x}-{:x}\"", nanos, size);
  }
  if (modified > 0) h.set("Last-Modified", httpDate(modified));

  // A text file may be answered with its precompressed sibling: never for a range,
  // whose bytes count those of the file itself.
  std::string typeByName(h.get("Content-Type"));
  if (typeByName.empty()) typeByName = std::string(contentTypeByExtension(fileExtension(name)));
  Sibling sibling;
  if (isCompressibleType(typeByName)) {
    addVaryAcceptEncoding(h);
    if (openSibling && isGetOrHead(r) && !r.headers.has("Range")) chooseSibling(r, st, openSibling, sibling);
  }
  if (sibling.file) etag = codedTag(etag, sibling.coding);
  h.set("ETag", etag);
  if (!cacheControl.empty()) h.set("Cache-Control", std::string(cacheControl));

  switch (evaluatePreconditions(r, etag, modified)) {
    case Precondition::NotModified:
      writeNotModified(w);
      return;
    case Precondition::Failed:
      h.remove("Cache-Control");
      errorReply(w, status::preconditionFailed, "412 Precondition Failed");
      return;
    case Precondition::Proceed:
      break;
  }

  if (sibling.file) {
    h.set("Content-Type", typeByName);
    h.set("Content-Encoding", std::string(codingName(sibling.coding)));
    h.set("Content-Length", std::to_string(sibling.size));
    h.set("Accept-Ranges", "bytes");
    w.writeHeader(status::ok);
    if (r.method != "HEAD") w.sendFile(sibling.file->get(), 0, sibling.size);
    return;
  }

  std::string buffer;
  bool wholeInBuffer = false;  // a small file read whole for sniffing is not read again
  std::string contentType(h.get("Content-Type"));
  if (contentType.empty()) {
    contentType = std::string(contentTypeByExtension(fileExtension(name)));
    if (contentType.empty()) {
      buffer.resize(size > kSniffLength && size <= kWholeReadLimit ? static_cast<std::size_t>(size) : kSniffLength);
      ssize_t n;
      do {
        n = ::pread(fd, buffer.data(), buffer.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        errorReply(w, status::internalServerError, "500 Internal Server Error");
        return;
      }
      buffer.resize(static_cast<std::size_t>(n));
      wholeInBuffer = static_cast<std::uint64_t>(n) == size;
      contentType = sniffContentType(std::string_view(buffer).substr(0, kSniffLength));
    }
  }

  h.set("Accept-Ranges", "bytes");
  std::vector<ByteRange> ranges;
  // Ranges are defined for GET; HEAD answers with the headers GET would get.
  if (isGetOrHead(r) && r.headers.has("Range") && size > 0 && ifRangeAllows(r, etag, modified)) {
    RangeOutcome outcome = parseRange(r.headers.get("Range"), size, ranges);
    if (outcome == RangeOutcome::Unsatisfiable) {
      h.remove("Cache-Control");
      h.set("Content-Range", fmt::format("bytes */{}", size));
      errorReply(w, status::requestedRangeNotSatisfiable, "416 Requested Range Not Satisfiable");
      return;
    }
    if (outcome == RangeOutcome::Ignore) ranges.clear();
    // Many ranges, or ranges that add up to more than the file, cost more than the whole.
    std::uint64_t total = 0;
    for (const ByteRange& br : ranges) total += br.length;
    if (ranges.size() > kMaxRanges || total > size) ranges.clear();
  }
  const bool head = r.method == "HEAD";

  if (ranges.empty()) {
    h.set("Content-Type", contentType);
    h.set("Content-Length", std::to_string(size));
    w.writeHeader(status::ok);
    if (head) return;
    if (wholeInBuffer) {
      w.write(buffer);
    } else {
      w.sendFile(fd, 0, size);
    }
    return;
  }
  if (ranges.size() == 1) {
    h.set("Content-Type", contentType);
    h.set("Content-Range", contentRange(ranges[0], size));
    h.set("Content-Length", std::to_string(ranges[0].length));
    w.writeHeader(status::partialContent);
    if (!head) w.sendFile(fd, ranges[0].start, ranges[0].length);
    return;
  }
  const std::string boundary = randomBoundary();
  std::vector<std::string> partHeads;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    partHeads.push_back(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                    boundary, contentType, contentRange(ranges[i], size)));
    length += partHeads.back().size() + ranges[i].length;
  }
  const std::string closing = fmt::format("\r\n--{}--\r\n", boundary);
  length += closing.size();
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.set("Content-Length", std::to_string(length));
  w.writeHeader(status::partialContent);
  if (head) return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!w.write(partHeads[i])) return;
    if (!copyRange(fd, ranges[i].start, ranges[i].length, w, buffer)) return;
  }
  w.write(closing);
}

void serveListing(Request& r, ResponseWriter& w, const fs::path& dir, const struct stat& st) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    replyForErrno(w, ec.value());
    return;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code typeError;
    if (it->is_directory(typeError)) name += '/';
    names.push_back(std::move(name));
  }
  if (ec) {
    replyForErrno(w, ec.value());
    return;
  }
  std::sort(names.begin(), names.end());

  const std::int64_t modified = st.st_mtim.tv_sec;
  if (isGetOrHead(r) && !r.headers.has("If-None-Match") && r.headers.has("If-Modified-Since") && modified > 0) {
    if (auto date = parseHttpDate(trimSpace(r.headers.get("If-Modified-Since"))); date && modified <= *date) {
      writeNotModified(w);
      return;
    }
  }
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : names) {
    bool isDir = name.ends_with('/');
    std::string_view bare = isDir ? std::string_view(name).substr(0, name.size() - 1) : std::string_view(name);
    body += "<a href=\"";
    body += htmlEscape(hrefFor(bare));
    if (isDir) body += '/';
    body += "\">";
    body += htmlEscape(name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  Headers& h = w.headers();
  if (modified > 0) h.set("Last-Modified", httpDate(modified));
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status::ok);
  if (r.method != "HEAD") w.write(body);
}

// Where the served tree ends; empty for the file routine, which is not rooted.
struct Jail {
  fs::path root;  // canonical
  bool active = false;
};

// The canonical form of `p` when it stays inside the jail (symbolic links resolved).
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
  bool inside = s == root || (s.starts_with(root) && (root.ends_with('/') || s[root.size()] == '/'));
  if (!inside) {
    error = ENOENT;
    return std::nullopt;
  }
  return canonical;
}

int openEntry(const fs::path& p, bool rooted) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (rooted ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(p.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Answers the request with the open file or directory `fd` (the caller's to close) found
// at `target`. `urlPath`
// is the path the redirects are computed from; `canonicalFiles` adds the redirect of a
// file asked for with a trailing slash; `openIndex` opens the directory's index.html.
void serveOpened(Request& r, ResponseWriter& w, int fd, const fs::path& target, std::string_view urlPath,
                 const std::function<int()>& openIndex, const SiblingOpener& openSibling, bool canonicalFiles,
                 std::string_view cacheControl) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    replyForErrno(w, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (urlPath.empty() || urlPath.back() != '/') {
      localRedirect(r, w, std::string(baseName(urlPath)) + "/");
      return;
    }
    int indexFd = openIndex();
    if (indexFd >= 0) {
      FileDescriptor indexFile(indexFd);
      struct stat indexSt {};
      if (::fstat(indexFd, &indexSt) == 0 && S_ISREG(indexSt.st_mode)) {
        serveRegularFile(r, w, indexFd, indexSt, "index.html", {}, cacheControl);
        return;
      }
    }
    serveListing(r, w, target, st);
    return;
  }
  if (!S_ISREG(st.st_mode)) {  // devices, pipes, sockets are never served
    notFound(w);
    return;
  }
  if (canonicalFiles && !urlPath.empty() && urlPath.back() == '/') {
    std::string_view base = baseName(urlPath);
    localRedirect(r, w, "../" + std::string(base == "/" ? std::string_view{} : base));
    return;
  }
  serveRegularFile(r, w, fd, st, target.filename().native(), openSibling, cacheControl);
}

// Answers the request with the file or directory at `target`.
void serveEntry(Request& r, ResponseWriter& w, const fs::path& target, std::string_view urlPath, const Jail& jail,
                bool canonicalFiles, std::string_view cacheControl) {
  int fd = openEntry(target, jail.active);
  if (fd < 0) {
    replyForErrno(w, errno);
    return;
  }
  auto openIndex = [&]() -> int {
    int error = 0;
    auto index = confine(jail, target / "index.html", error);
    return index ? openEntry(*index, jail.active) : -1;
  };
  auto openSibling = [&](std::string_view suffix) -> int {
    int error = 0;
    fs::path name = target;
    name += suffix;
    auto confined = confine(jail, name, error);
    return confined ? openEntry(*confined, jail.active) : -1;
  };
  FileDescriptor file(fd);
  serveOpened(r, w, fd, target, urlPath, openIndex, openSibling, canonicalFiles, cacheControl);
}

// Opens `relative` below the directory `root` in one step: the kernel refuses every
// path, symbolic links included, that would lead out of it. -1 with errno set on
// failure; errno ENOSYS where the kernel cannot do it.
int openBeneath(int root, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root, relative.empty() ? "." : relative.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0 && errno == EXDEV) errno = ENOENT;  // leads out: as if it were not there
  return static_cast<int>(fd);
}

// The root directory, opened at most once a second per thread (a directory put in its
// place under the same name is served within that second). The descriptor stays the
// cache's; -1 with errno set when the root cannot be opened.
int rootDescriptor(const fs::path& root) {
  struct Cached {
    std::string path;
    FileDescriptor fd;
    std::chrono::steady_clock::time_point opened;
  };
  thread_local std::vector<Cached> cache;
  auto now = std::chrono::steady_clock::now();
  auto it = std::find_if(cache.begin(), cache.end(), [&](const Cached& c) { return c.path == root.native(); });
  if (it != cache.end() && now - it->opened < std::chrono::seconds(1)) return it->fd.get();
  int fd;
  do {
    fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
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

// The rooted file server on kernels that can open beneath a directory. False when the
// kernel cannot, before anything is answered.
bool serveBeneath(Request& r, ResponseWriter& w, const fs::path& root, const std::string& relative,
                  std::string_view urlPath, std::string_view cacheControl) {
  int rootFd = rootDescriptor(root);
  if (rootFd < 0) {
    replyForErrno(w, errno);
    return true;
  }
  int fd = openBeneath(rootFd, relative);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return false;
  if (fd < 0) {
    replyForErrno(w, errno);
    return true;
  }
  auto openIndex = [&] { return openBeneath(rootFd, relative.empty() ? "index.html" : relative + "/index.html"); };
  auto openSibling = [&](std::string_view suffix) { return openBeneath(rootFd, relative + std::string(suffix)); };
  FileDescriptor file(fd);
  serveOpened(r, w, fd, relative.empty() ? root : root / relative, urlPath, openIndex, openSibling, true,
              cacheControl);
  return true;
}

void guarded(ResponseWriter& w, auto&& body) {
  try {
    body();
  } catch (...) {
    if (!w.headerWritten()) errorReply(w, status::internalServerError, "500 Internal Server Error");
  }
}

}  // namespace

void serveFile(Request& r, ResponseWriter& w, const fs::path& name, std::string_view cacheControl) {
  guarded(w, [&] {
    if (hasDotDotElement(r.path)) {
      errorReply(w, status::badRequest, "invalid URL path");
      return;
    }
    if (r.path.ends_with("/index.html")) {
      localRedirect(r, w, "./");
      return;
    }
    serveEntry(r, w, name, r.path, Jail{}, false, cacheControl);
  });
}

Handler fileServer(fs::path root, std::string cacheControl) {
  return [root = std::move(root), cacheControl = std::move(cacheControl)](Request& r, ResponseWriter& w) {
    guarded(w, [&] {
      std::string urlPath = r.path;
      if (urlPath.empty() || urlPath.front() != '/') urlPath.insert(urlPath.begin(), '/');
      if (urlPath.find('\0') != std::string::npos || urlPath.find('\\') != std::string::npos ||
          hasDotDotElement(urlPath)) {
        errorReply(w, status::badRequest, "invalid URL path");
        return;
      }
      if (urlPath.ends_with("/index.html")) {
        localRedirect(r, w, "./");
        return;
      }
      std::string relative;
      for (std::size_t start = 1; start <= urlPath.size();) {
        std::size_t slash = urlPath.find('/', start);
        std::size_t end = slash == std::string::npos ? urlPath.size() : slash;
        std::string_view element = std::string_view(urlPath).substr(start, end - start);
        if (!element.empty() && element != ".") {
          if (!relative.empty()) relative += '/';
          relative += element;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      if (serveBeneath(r, w, root, relative, urlPath, cacheControl)) return;

      // Older kernels: resolve the path in the process and check it stays inside.
      Jail jail;
      std::error_code ec;
      jail.root = fs::weakly_canonical(fs::absolute(root, ec), ec);
      if (ec) {
        replyForErrno(w, ec.value());
        return;
      }
      jail.active = true;
      fs::path target = jail.root;
      std::size_t start = 1;
      while (start <= urlPath.size()) {
        std::size_t slash = urlPath.find('/', start);
        std::size_t end = slash == std::string::npos ? urlPath.size() : slash;
        std::string_view element = std::string_view(urlPath).substr(start, end - start);
        if (!element.empty() && element != ".") target /= element;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      int error = 0;
      auto confined = confine(jail, target, error);
      if (!confined) {
        replyForErrno(w, error);
        return;
      }
      serveEntry(r, w, *confined, urlPath, jail, true, cacheControl);
    });
  };
}

}  // namespace zarvo::http
