#include "images/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/url/rfc/pchars.hpp>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_descriptor.hpp"
#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/threads.hpp"

namespace zarvo::images {

namespace {

constexpr std::string_view kSizedFolder = "sized";
constexpr std::string_view kInfoSuffix = ".info";
// Originals above this many pixels are not copied (a few kilobytes of a crafted file can
// claim a picture that would take minutes to scale); pages show them as they are.
constexpr std::int64_t kMaxPixels = 120'000'000;
// Pictures waiting for the background makers; beyond this they wait for their first request.
constexpr std::size_t kMaxQueued = 1000;

constexpr int kWebpQuality = 75;
constexpr int kJpegQuality = 80;

bool plainSegment(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.front() == '.') return false;
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

// --- naming ---------------------------------------------------------------------------------

std::vector<int> copyWidths(int uprightWidth) {
  std::vector<int> out;
  if (uprightWidth <= 0) return out;
  for (int w : kWidths) {
    if (w < uprightWidth) {
      out.push_back(w);
    } else {
      out.push_back(uprightWidth);
      return out;
    }
  }
  return out;
}

bool safeFolder(std::string_view folder) { return plainSegment(folder); }

bool safeStoredName(std::string_view storedName) { return plainSegment(storedName) && storedName != kSizedFolder; }

std::optional<SizedRequest> parseSizedPath(std::string_view p) {
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view folder = p.substr(0, slash);
  p.remove_prefix(slash + 1);
  if (!p.starts_with(kSizedFolder) || p.size() <= kSizedFolder.size() + 1 || p[kSizedFolder.size()] != '/')
    return std::nullopt;
  p.remove_prefix(kSizedFolder.size() + 1);
  // NAME.W.FMT: the format, then the width, are the last two dot-separated elements.
  auto dot = p.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view format = p.substr(dot + 1);
  if (format != "webp" && format != "jpg") return std::nullopt;
  p.remove_suffix(p.size() - dot);
  dot = p.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view digits = p.substr(dot + 1);
  int width = 0;
  if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), width);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  std::string_view name = p.substr(0, dot);
  if (!safeFolder(folder) || !safeStoredName(name)) return std::nullopt;
  return SizedRequest{std::string(folder), std::string(name), width, std::string(format)};
}

std::string originalPath(std::string_view folder, std::string_view storedName) {
  return fmt::format("images/{}/{}", folder, storedName);
}

std::string copyPath(std::string_view folder, std::string_view storedName, int width, std::string_view format) {
  return fmt::format("images/{}/{}/{}.{}.{}", folder, kSizedFolder, storedName, width, format);
}

std::string infoPath(std::string_view folder, std::string_view storedName) {
  return fmt::format("images/{}/{}/{}{}", folder, kSizedFolder, storedName, kInfoSuffix);
}

std::string infoText(const Picture& picture) {
  return fmt::format("size {} {}\nwidths {}\n", picture.width, picture.height, fmt::join(picture.widths, " "));
}

std::optional<Picture> parseInfo(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string word, line;
  Picture p;
  if (!(in >> word) || word != "size" || !(in >> p.width >> p.height) || p.width <= 0 || p.height <= 0)
    return std::nullopt;
  if (!(in >> word) || word != "widths") return std::nullopt;
  int w = 0;
  while (in >> w) {
    if (w <= 0 || w > p.width || (!p.widths.empty() && w <= p.widths.back())) return std::nullopt;
    p.widths.push_back(w);
  }
  if (!in.eof() || p.widths.empty()) return std::nullopt;
  return p;
}

std::optional<Picture> describe(std::string_view folder, std::string_view storedName) {
  if (!safeFolder(folder) || !safeStoredName(storedName)) return std::nullopt;
  std::ifstream in(infoPath(folder, storedName), std::ios::binary);
  if (!in) {
    // A picture stored before copies were made, or put in place by hand: its copies are
    // made in the background, and the pages show them from then on.
    makeLater(folder, storedName);
    return std::nullopt;
  }
  char buffer[256];
  in.read(buffer, sizeof buffer);
  return parseInfo(std::string_view(buffer, static_cast<std::size_t>(in.gcount())));
}

std::string sizedUrl(std::string_view folder, std::string_view storedName, int width, std::string_view format) {
  return fmt::format("/images/{}/sized/{}.{}.{}", folder, base::encodePercent(storedName, boost::urls::pchars), width,
                     format);
}

// --- pictures -------------------------------------------------------------------------------

namespace {

// A BMP by its whole header, not by "BM" alone, which begins many a text: the file
// header's size and pixel offset fit the info header that follows, whose size is one
// the format defines, with a width and height of at least one pixel, one plane and a
// bit depth (and compression) that a picture has.
bool isBmpHeader(std::string_view b) {
  if (b.size() < 26 || !b.starts_with("BM")) return false;
  auto u16 = [&](std::size_t i) -> std::uint32_t {
    return static_cast<unsigned char>(b[i]) | static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8;
  };
  auto u32 = [&](std::size_t i) -> std::uint32_t { return u16(i) | u16(i + 2) << 16; };
  const std::uint32_t fileSize = u32(2), pixelOffset = u32(10), infoSize = u32(14);
  if (infoSize == 12) {  // the oldest info header: 16-bit dimensions
    if (pixelOffset < 14 + infoSize || fileSize <= pixelOffset) return false;
    std::uint32_t bits = u16(24);
    return u16(18) >= 1 && u16(20) >= 1 && u16(22) == 1 && (bits == 1 || bits == 4 || bits == 8 || bits == 24);
  }
  constexpr std::uint32_t kInfoSizes[] = {40, 52, 56, 64, 108, 124};
  if (b.size() < 34 || std::ranges::find(kInfoSizes, infoSize) == std::end(kInfoSizes)) return false;
  if (pixelOffset < 14 + infoSize || fileSize <= pixelOffset) return false;
  const auto width = static_cast<std::int32_t>(u32(18)), height = static_cast<std::int32_t>(u32(22));
  const std::uint32_t bits = u16(28), compression = u32(30);
  constexpr std::int32_t kMostSide = 1 << 16;
  bool sized = width >= 1 && width <= kMostSide && height != 0 && height >= -kMostSide && height <= kMostSide;
  bool depth = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  // Uncompressed, run-length (8 and 4 bits) or bit fields.
  bool coded = compression <= 3 || compression == 6;
  return sized && u16(26) == 1 && depth && coded;
}

}  // namespace

std::string_view pictureContentType(std::string_view b) {
  auto at = [&](std::size_t i, std::string_view s) { return b.size() >= i + s.size() && b.substr(i, s.size()) == s; };
  if (at(0, "\xff\xd8\xff")) return "image/jpeg";
  if (at(0, "\x89PNG")) return b.size() >= 8 ? "image/png" : "";
  if (at(0, "GIF8")) return "image/gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(0, "BM")) return isBmpHeader(b) ? "image/bmp" : "";
  if (at(4, "ftyp")) {
    for (std::string_view brand : {"avif", "avis"})
      if (at(8, brand)) return "image/avif";
    for (std::string_view brand : {"heic", "heix", "mif1"})
      if (at(8, brand)) return "image/heic";
  }
  return {};
}

bool looksLikePicture(std::string_view b) { return !pictureContentType(b).empty(); }

// --- making the copies ----------------------------------------------------------------------

namespace {

std::string hiddenName() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".tmp-{:016x}-{}", random(), counter.fetch_add(1));
}

// Writes the bytes under a hidden name of `dir`, makes them reach the disk, and renames
// the file to `name`: the name never leads to a cut file.
base::Result<void> writeAtomically(const std::string& dir, const std::string& name, std::string_view bytes) {
  std::string temporary = dir + "/" + hiddenName();
  base::FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return base::fail(fmt::format("open {}: {}", temporary, base::errnoText(errno)));
  auto failed = [&](const char* what) {
    int err = errno;
    ::unlink(temporary.c_str());
    return base::fail(fmt::format("{} {}: {}", what, temporary, base::errnoText(err)));
  };
  if (auto ok = base::writeAll(fd.get(), bytes); !ok) {
    ::unlink(temporary.c_str());
    return base::fail(fmt::format("write {}: {}", temporary, ok.error().message));
  }
  if (::fdatasync(fd.get()) != 0) return failed("sync");
  if (::close(fd.release()) != 0 && errno != EINTR) return failed("close");
  std::string target = dir + "/" + name;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return failed("rename");
  return {};
}

std::string takeBlob(VipsBlob* blob) {
  std::size_t length = 0;
  const void* data = vips_blob_get(blob, &length);
  std::string out(static_cast<const char*>(data), length);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

std::uint32_t readLe32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void writeLe32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::optional<std::string> webpWithoutMetadata(std::string_view webp) {
  if (webp.size() < 12 || webp.substr(0, 4) != "RIFF" || webp.substr(8, 4) != "WEBP") return std::nullopt;
  std::string out(webp.substr(0, 12));
  std::size_t vp8x = std::string::npos;
  for (std::size_t at = 12; at < webp.size();) {
    if (webp.size() - at < 8) return std::nullopt;
    std::string_view tag = webp.substr(at, 4);
    std::size_t size = readLe32(webp, at + 4);
    std::size_t whole = 8 + size + (size & 1);  // chunks are padded to an even size
    if (whole > webp.size() - at) return std::nullopt;
    if (tag != "EXIF" && tag != "XMP " && tag != "ICCP") {
      if (tag == "VP8X") vp8x = out.size();
      out += webp.substr(at, whole);
    }
    at += whole;
  }
  if (vp8x != std::string::npos && out.size() > vp8x + 8) out[vp8x + 8] = static_cast<char>(out[vp8x + 8] & ~0x2c);
  writeLe32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

namespace {

// The pixels of the image in a new image that carries nothing else: no EXIF, XMP, IPTC,
// ICC or orientation field can reach a copy, whatever a saver's own stripping does (the
// WebP saver of some library versions writes the EXIF block in spite of "strip").
vips::VImage pixelsOnly(const vips::VImage& image) {
  std::size_t length = 0;
  void* pixels = vips_image_write_to_memory(image.get_image(), &length);
  if (!pixels) throw vips::VError();
  VipsImage* bare =
      vips_image_new_from_memory_copy(pixels, length, image.width(), image.height(), image.bands(), image.format());
  g_free(pixels);
  if (!bare) throw vips::VError();
  return vips::VImage(bare);
}

base::Result<Picture> makeCopiesNow(const std::string& folder, const std::string& storedName) {
  std::string original = originalPath(folder, storedName);
  struct stat st {};
  std::string folderPath = fmt::format("images/{}", folder);
  if (::lstat(folderPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::fail(fmt::format("{}: not a folder", folderPath));
  if (::lstat(original.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::fail(fmt::format("{}: no such picture", original));

  // The loaders only ever see files that begin as a picture of an accepted format.
  {
    std::ifstream in(original, std::ios::binary);
    char head[kPictureHeadBytes] = {};
    in.read(head, sizeof head);
    if (!looksLikePicture(std::string_view(head, static_cast<std::size_t>(in.gcount()))))
      return base::fail(fmt::format("{}: not a picture", original));
  }

  std::string sizedDir = fmt::format("images/{}/{}", folder, kSizedFolder);
  Picture picture;
  try {
    vips::VImage head =
        vips::VImage::new_from_file(original.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    int width = head.width(), height = head.height();
    if (static_cast<std::int64_t>(width) * height > kMaxPixels)
      return base::fail(fmt::format("{}: {}x{} pixels is too large to copy", original, width, height));
    if (vips_image_get_orientation_swap(head.get_image())) std::swap(width, height);
    picture.width = width;
    picture.height = height;
    picture.widths = copyWidths(width);
    if (picture.widths.empty()) return base::fail(fmt::format("{}: empty picture", original));

    if (::mkdir(sizedDir.c_str(), 0777) != 0 && errno != EEXIST)
      return base::fail(fmt::format("mkdir {}: {}", sizedDir, base::errnoText(errno)));
    if (::lstat(sizedDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return base::fail(fmt::format("{}: not a folder", sizedDir));

    // The widest copy comes from the file (the decoder shrinks while it reads, and the
    // picture is turned upright); the narrower ones from it, held in memory.
    vips::VImage widest =
        vips::VImage::thumbnail(original.c_str(), picture.widths.back(),
                                vips::VImage::option()->set("height", VIPS_MAX_COORD)->set("size", VIPS_SIZE_DOWN));
    if (widest.format() != VIPS_FORMAT_UCHAR ||
        (widest.interpretation() != VIPS_INTERPRETATION_sRGB && widest.interpretation() != VIPS_INTERPRETATION_B_W))
      widest = widest.colourspace(VIPS_INTERPRETATION_sRGB);
    widest = pixelsOnly(widest);
    // Height of the narrower copies follows from the width.
    for (auto it = picture.widths.rbegin(); it != picture.widths.rend(); ++it) {
      int w = *it;
      vips::VImage copy = w == widest.width() ? widest
                                              : widest.thumbnail_image(w, vips::VImage::option()
                                                                              ->set("height", VIPS_MAX_COORD)
                                                                              ->set("size", VIPS_SIZE_DOWN)
                                                                              ->set("no_rotate", true));
      // The WebP saver writes an EXIF block of its own even when told to strip: it is taken out.
      auto webp = webpWithoutMetadata(
          takeBlob(copy.webpsave_buffer(vips::VImage::option()->set("Q", kWebpQuality)->set("strip", true))));
      if (!webp) return base::fail(fmt::format("{}: the WebP encoder wrote an unreadable file", original));
      vips::VImage opaque = copy;
      if (copy.has_alpha())
        opaque = copy.flatten(vips::VImage::option()->set("background", std::vector<double>{255, 255, 255}));
      std::string jpeg = takeBlob(opaque.jpegsave_buffer(vips::VImage::option()
                                                             ->set("Q", kJpegQuality)
                                                             ->set("strip", true)
                                                             ->set("optimize_coding", true)
                                                             ->set("interlace", true)));
      std::string base = fmt::format("{}.{}", storedName, w);
      if (auto ok = writeAtomically(sizedDir, base + ".webp", *webp); !ok) return std::unexpected(ok.error());
      if (auto ok = writeAtomically(sizedDir, base + ".jpg", jpeg); !ok) return std::unexpected(ok.error());
    }
  } catch (const vips::VError& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    vips_error_clear();
    return base::fail(fmt::format("{}: {}", original, text));
  }
  if (auto ok = writeAtomically(sizedDir, storedName + std::string(kInfoSuffix), infoText(picture)); !ok)
    return std::unexpected(ok.error());
  return picture;
}

// Who is making which picture. One maker per name at a time, and at most `limit` makers
// at once, whether they serve a request or the background queue.
struct Makers {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> busy;  // "FOLDER/NAME" being made
  std::size_t running = 0;
  std::size_t limit = 1;

  // Background queue, and what it holds ("FOLDER/NAME"), so a name waits there once.
  std::deque<std::pair<std::string, std::string>> queue;
  std::set<std::string> queued;
  std::atomic<std::uint64_t> dropped{0};  // requests refused by a full queue
  // Pictures whose copies could not be made: not tried again by the background (a
  // request for a copy still tries). Bounded; forgotten when full.
  std::set<std::string> failed;
  std::size_t backgroundActive = 0;
  std::condition_variable wake;
  std::condition_variable idle;
};

Makers& makers() {
  static Makers* m = new Makers();  // lives as long as the threads that use it
  return *m;
}

std::atomic<bool> started{false};

void backgroundLoop() {
  Makers& m = makers();
  for (;;) {
    std::pair<std::string, std::string> job;
    {
      std::unique_lock lock(m.mutex);
      m.wake.wait(lock, [&] { return !m.queue.empty(); });
      job = std::move(m.queue.front());
      m.queue.pop_front();
      ++m.backgroundActive;
    }
    auto made = ensureCopies(job.first, job.second);
    if (!made) reportNoCopies(job.first, job.second, made.error().message);
    {
      std::lock_guard lock(m.mutex);
      std::string key = job.first + "/" + job.second;
      m.queued.erase(key);
      if (!made) {
        if (m.failed.size() >= kMaxQueued * 10) m.failed.clear();
        m.failed.insert(key);
      }
      --m.backgroundActive;
      if (m.queue.empty() && m.backgroundActive == 0) m.idle.notify_all();
    }
  }
}

}  // namespace

namespace {

// libvips and GLib would write their warnings to standard error themselves, unstamped
// ("(process:…): VIPS-WARNING **: …"): each becomes one line of the logger instead, its
// text escaped and clipped as any outside text (a damaged upload chooses what it says).
void logLibraryMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) return;  // GLib keeps these quiet too
  const char* kind = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? "error"
                     : (level & G_LOG_LEVEL_WARNING)                      ? "warning"
                                                                          : "note";
  base::logf("{} {}: {}", domain ? domain : "GLib", kind, base::clip(message ? message : ""));
}

}  // namespace

base::Result<void> start(std::size_t threads) {
  if (started.exchange(true)) return {};
  g_log_set_default_handler(logLibraryMessage, nullptr);
  if (VIPS_INIT("zarvo-web") != 0) {
    std::string text = vips_error_buffer();
    vips_error_clear();
    return base::fail("the picture library did not start: " + text);
  }
  // Only the loaders of well-tested formats; nothing that hands files to outside programs.
  vips_block_untrusted_set(TRUE);
  // Each picture is read once: nothing is worth keeping between operations.
  vips_cache_set_max(0);
  if (threads == 0) threads = 1;
  makers().limit = threads;
  for (std::size_t i = 0; i < threads; ++i)
    std::thread([] {
      base::nameThread("images");
      backgroundLoop();
    }).detach();
  return {};
}

base::Result<Picture> ensureCopies(std::string_view folderView, std::string_view nameView) {
  if (!safeFolder(folderView) || !safeStoredName(nameView))
    return base::fail(fmt::format("images/{}/{}: not a stored picture name", folderView, nameView));
  if (!started.load()) return base::fail("the picture library is not started");
  std::string folder(folderView), name(nameView);
  if (auto known = describe(folder, name)) return *known;

  Makers& m = makers();
  std::string key = folder + "/" + name;
  {
    std::unique_lock lock(m.mutex);
    for (;;) {
      if (m.busy.contains(key)) {
        m.changed.wait(lock, [&] { return !m.busy.contains(key); });
        lock.unlock();
        if (auto known = describe(folder, name)) return *known;
        lock.lock();
        continue;
      }
      if (m.running >= m.limit) {
        m.changed.wait(lock);
        continue;
      }
      m.busy.insert(key);
      ++m.running;
      break;
    }
  }
  auto made = describe(folder, name) ? base::Result<Picture>(*describe(folder, name)) : makeCopiesNow(folder, name);
  {
    std::lock_guard lock(m.mutex);
    m.busy.erase(key);
    --m.running;
  }
  m.changed.notify_all();
  return made;
}

void makeLater(std::string_view folder, std::string_view storedName) {
  if (!started.load() || !safeFolder(folder) || !safeStoredName(storedName)) return;
  Makers& m = makers();
  std::string key = fmt::format("{}/{}", folder, storedName);
  {
    std::lock_guard lock(m.mutex);
    if (m.queued.contains(key) || m.failed.contains(key)) return;
    if (m.queue.size() >= kMaxQueued) {
      m.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    m.queued.insert(key);
    m.queue.emplace_back(std::string(folder), std::string(storedName));
  }
  m.wake.notify_one();
}

void reportNoCopies(std::string_view folder, std::string_view storedName, std::string_view error) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard lock(mu);
    std::string key = fmt::format("{}/{}", folder, storedName);
    if (said.contains(key)) return;
    if (said.size() >= kMaxQueued * 10) said.clear();  // bounded: a very old report may come again
    said.insert(std::move(key));
  }
  std::string lower(storedName);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.ends_with(".svg"))
    base::logf("Picture images/{}/{} is a drawing (SVG): pages show it as it is, without sized copies", folder,
               storedName);
  else
    base::logf("❌ Error making sized copies: {}", error);
}

QueueStats queueStats() {
  if (!started.load()) return {};
  Makers& m = makers();
  std::lock_guard lock(m.mutex);
  return {m.queue.size(), m.dropped.load(std::memory_order_relaxed)};
}

void drain() {
  if (!started.load()) return;
  Makers& m = makers();
  std::unique_lock lock(m.mutex);
  m.idle.wait(lock, [&] { return m.queue.empty() && m.backgroundActive == 0; });
}

}  // namespace zarvo::images
