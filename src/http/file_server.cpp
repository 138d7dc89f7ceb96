// The file routine and the rooted file server: from the request to the opened file or
// directory, and a regular file's answer (its type, tags, precompressed sibling,
// ranges, small files kept in memory). Conditions and ranges are parsed in
// file_conditions.cpp, paths confined in file_paths.cpp, directories listed in
// file_listing.cpp.
#include "http/file_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <array>
#include <cerrno>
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

#include "base/file_descriptor.hpp"
#include "base/text.hpp"
#include "http/compression.hpp"
#include "http/cookies.hpp"
#include "http/file_conditions.hpp"
#include "http/file_listing.hpp"
#include "http/file_paths.hpp"
#include "http/http_date.hpp"
#include "http/mime.hpp"
#include "http/small_files.hpp"
#include "http/status.hpp"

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

constexpr std::string_view kPicturesOnly = "http.file-server.pictures-only";

// The request's picture classifier when it is served as pictures only, else null.
PictureType picturesOnly(const Request& r) {
  auto it = r.locals.find(std::string(kPicturesOnly));
  if (it == r.locals.end()) return nullptr;
  const auto* typeOf = std::any_cast<PictureType>(&it->second);
  return typeOf ? *typeOf : nullptr;
}

// The entity tag of the file a stat describes: its modification time and size.
std::string fileTag(const struct stat& st) {
  auto nanos =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return fmt::format("\"{:x}-{:x}\"", nanos, static_cast<std::uint64_t>(st.st_size));
}

// `kept`, when given, is the file read whole and kept, with what its reply says of it
// (the request asks for no range); the file is not read again.
void serveRegularFile(Request& r, ResponseWriter& w, int fd, const struct stat& st, std::string_view name,
                      const SiblingOpener& openSibling, std::string_view cacheControl, const KeptFile* kept = nullptr) {
  Headers& h = w.headers();
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t modified = st.st_mtim.tv_sec;
  const std::string* whole = kept ? &kept->bytes : nullptr;
  std::string etag(h.get("ETag"));
  if (etag.empty()) etag = kept ? kept->etag : fileTag(st);
  if (modified > 0) h.set("Last-Modified", kept ? kept->lastModified : httpDate(modified));

  // A text file may be answered with its precompressed sibling: never for a range,
  // whose bytes count those of the file itself.
  const PictureType pictureType = picturesOnly(r);
  const bool pictures = pictureType != nullptr;
  std::string typeByName(h.get("Content-Type"));
  if (typeByName.empty() && !pictures)
    typeByName = kept ? kept->typeByName : std::string(contentTypeByExtension(fileExtension(name)));
  Sibling sibling;
  if (isCompressibleType(typeByName)) {
    addVaryAcceptEncoding(h);
    if (openSibling && isGetOrHead(r) && !r.headers.has("Range")) chooseSibling(r, st, openSibling, sibling);
  }
  if (sibling.file) etag = codedTag(etag, sibling.coding);
  h.set("ETag", etag);
  if (!cacheControl.empty()) h.set("Cache-Control", std::string(cacheControl));

  switch (evaluatePreconditions(r, etag, modified)) {
    case Precondition::NotModified: writeNotModified(w); return;
    case Precondition::Failed:
      h.remove("Cache-Control");
      errorReply(w, status::preconditionFailed, "412 Precondition Failed");
      return;
    case Precondition::Proceed: break;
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
  // A picture's type comes from its bytes alone; what is no picture goes as a download.
  auto typeOf = [pictureType, name](std::string_view head) -> std::string {
    if (!pictureType) return sniffContentType(head);
    std::string_view picture = pictureType(name, head);
    return picture.empty() ? std::string("application/octet-stream") : std::string(picture);
  };
  std::string contentType(h.get("Content-Type"));
  if (contentType.empty() && kept && !pictures) {
    contentType = kept->contentType;
  } else if (contentType.empty()) {
    if (!pictures) contentType = std::string(contentTypeByExtension(fileExtension(name)));
    if (contentType.empty() && whole) {
      contentType = typeOf(std::string_view(*whole).substr(0, kSniffLength));
    } else if (contentType.empty()) {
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
      contentType = typeOf(std::string_view(buffer).substr(0, kSniffLength));
    }
  }
  if (pictures && !contentType.starts_with("image/")) h.set("Content-Disposition", "attachment");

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
    if (whole) {
      w.write(*whole);
    } else if (wholeInBuffer) {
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

// Answers the request with the open file or directory `fd` (the caller's to close, its
// stat in `st`) found at `target`. `urlPath` is the path the redirects are computed from; `canonicalFiles` adds the
// redirect of a file asked for with a trailing slash; `openIndex` opens the directory's index.html.
void serveOpened(Request& r, ResponseWriter& w, int fd, const struct stat& st, const fs::path& target,
                 std::string_view urlPath, const std::function<int()>& openIndex, const SiblingOpener& openSibling,
                 bool canonicalFiles, std::string_view cacheControl) {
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
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    replyForErrno(w, errno);
    return;
  }
  serveOpened(r, w, fd, st, target, urlPath, openIndex, openSibling, canonicalFiles, cacheControl);
}

// Small files that never have a precompressed sibling (pictures, fonts, downloads) are
// answered from memory while they are unchanged (see small_files.hpp): a stat instead of
// an open, a read and a close. Ranges, directories and text types take the usual way.
bool mayKeep(const Request& r, ResponseWriter& w, std::string_view relative, std::string_view urlPath,
             std::string_view& name) {
  if (relative.empty() || urlPath.ends_with('/') || !isGetOrHead(r) || r.headers.has("Range") ||
      w.headers().has("Content-Type"))
    return false;
  name = relative;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return !isCompressibleType(contentTypeByExtension(fileExtension(name)));
}

// Answers from the cache when it holds the file as it is now. The stat is made only for
// files the cache holds, so other requests cost nothing more.
bool serveKept(Request& r, ResponseWriter& w, int rootFd, const std::string& relative, const std::string& key,
               std::string_view name, std::string_view cacheControl) {
  SmallFileCache& cache = smallFiles();
  if (!cache.holds(key)) return false;
  struct stat st {};
  if (::fstatat(rootFd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  auto kept = cache.find(key, st);
  if (!kept) return false;
  serveRegularFile(r, w, -1, st, name, {}, cacheControl, kept.get());
  return true;
}

// Reads the opened file whole, keeps it and answers from memory. False, with nothing
// answered, when it is not a small regular file or cannot be read whole.
bool serveAndKeep(Request& r, ResponseWriter& w, int fd, const struct stat& st, const std::string& key,
                  std::string_view name, std::string_view cacheControl) {
  SmallFileCache& cache = smallFiles();
  if (!S_ISREG(st.st_mode) || !cache.fits(static_cast<std::uint64_t>(st.st_size))) return false;
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // changed under us: the usual way answers
    got += static_cast<std::size_t>(n);
  }
  // What the reply says of the file is worked out here once, as serveRegularFile would.
  KeptFile file{std::move(data)};
  file.typeByName = std::string(contentTypeByExtension(fileExtension(name)));
  file.contentType = file.typeByName.empty()
                         ? std::string(sniffContentType(std::string_view(file.bytes).substr(0, kSniffLength)))
                         : file.typeByName;
  file.etag = fileTag(st);
  if (st.st_mtim.tv_sec > 0) file.lastModified = httpDate(st.st_mtim.tv_sec);
  auto kept = cache.remember(key, st, std::move(file));
  serveRegularFile(r, w, fd, st, name, {}, cacheControl, kept.get());
  return true;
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
  std::string_view name;
  std::string key;
  if (mayKeep(r, w, relative, urlPath, name)) {
    key = root.native();
    key += '\0';
    key += relative;
    if (serveKept(r, w, rootFd, relative, key, name, cacheControl)) return true;
  }
  int fd = openBeneath(rootFd, relative);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return false;
  if (fd < 0) {
    replyForErrno(w, errno);
    return true;
  }
  FileDescriptor file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    replyForErrno(w, errno);
    return true;
  }
  if (!key.empty() && serveAndKeep(r, w, fd, st, key, name, cacheControl)) return true;
  auto openIndex = [&] { return openBeneath(rootFd, relative.empty() ? "index.html" : relative + "/index.html"); };
  auto openSibling = [&](std::string_view suffix) { return openBeneath(rootFd, relative + std::string(suffix)); };
  serveOpened(r, w, fd, st, relative.empty() ? root : root / relative, urlPath, openIndex, openSibling, true,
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

void servePicturesOnly(Request& r, PictureType pictureType) { r.locals[std::string(kPicturesOnly)] = pictureType; }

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
