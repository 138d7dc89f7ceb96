/*
 * Strips position data from a picture by walking its container block by block through small offset
 * reads and same-length writes. Both removeLocation overloads wrap their source in an Access and
 * call clean(), which picks a walker from the first bytes. The JPEG, PNG and WebP walkers hand
 * EXIF blocks to cleanExif(), which relies on stripTiffGps(), and overwrite XMP that names a
 * position. Since no block changes size, the walkers can go on adding up offsets after a write,
 * and sizes stored in the file stay true.
 */
#include "images/location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/crc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

namespace zarvo::images {

namespace {

// A file as offsets: reads and writes of a few bytes at a time, never past its length.
struct Access {
  // Taken once before the walk. The walkers compare each block's end with it before they read or
  // overwrite the block's content.
  std::uint64_t length = 0;
  // May return fewer than n bytes when the data ends early, without an error.
  std::function<base::Result<std::string>(std::uint64_t offset, std::size_t n)> read;
  std::function<base::Result<void>(std::uint64_t offset, std::string_view bytes)> write;
};

// Metadata blocks larger than this are not read whole; they are blanked instead.
constexpr std::size_t kMaxBlock = 16u << 20;

// The lengths of these three headers are given because a view built from a bare literal would stop
// at its first NUL, and the NULs are part of what must match.
constexpr std::string_view kExifHeader{"Exif\0\0", 6};
constexpr std::string_view kXmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kXmpExtensionHeader{"http://ns.adobe.com/xmp/extension/\0", 35};
constexpr std::string_view kEmptyXmp =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
constexpr std::string_view kXmpTrailer = "<?xpacket end=\"w\"?>";

// --- TIFF (the EXIF block) ----------------------------------------------------------------

struct Tiff {
  // Refers to the caller's string, so edits land there directly. The accessors below check no
  // bounds: has() must have approved the range first.
  std::string& b;
  bool little = true;

  // Compares by subtraction so that a huge offset plus length cannot wrap round. With 100 bytes,
  // has(96, 4) holds and has(96, 5) does not; an offset of 101 fails before the subtraction could
  // underflow.
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= b.size() && n <= b.size() - at; }
  std::uint32_t u16(std::size_t at) const {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // upper bits.
    auto c = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return little ? (c(0) | c(1) << 8) : (c(0) << 8 | c(1));
  }
  std::uint32_t u32(std::size_t at) const {
    auto c = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return little ? (c(0) | c(1) << 8 | c(2) << 16 | c(3) << 24) : (c(0) << 24 | c(1) << 16 | c(2) << 8 | c(3));
  }
  void put16(std::size_t at, std::uint32_t v) {
    if (little) {
      b[at] = static_cast<char>(v & 0xff);
      b[at + 1] = static_cast<char>((v >> 8) & 0xff);
    } else {
      b[at] = static_cast<char>((v >> 8) & 0xff);
      b[at + 1] = static_cast<char>(v & 0xff);
    }
  }
  void zero(std::size_t at, std::size_t n) { std::memset(b.data() + at, 0, n); }
};

// Bytes per value of a TIFF field type. An unknown type gives 0, so the size computed from it is 0
// and no separate value is looked up.
std::uint64_t typeSize(std::uint32_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8: return 2;  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12: return 8;  // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
  }
}

// "unreadable" is kept apart from "none" because cleanExif() leaves a block without GPS alone but
// zeroes one it cannot parse.
enum class TiffResult { none, removed, unreadable };

constexpr std::uint32_t kGpsInfoTag = 0x8825;

// Takes the GPS directory out of a TIFF structure in place: its entry leaves the first
// directory (the entries after it move up, the freed bytes are zeroed) and the GPS
// directory with every value it points at is zeroed. Offsets elsewhere stay valid, as
// nothing moves but inside the first directory.
TiffResult stripTiffGps(std::string& bytes) {
  Tiff t{bytes};
  if (!t.has(0, 8)) return TiffResult::unreadable;
  if (bytes.compare(0, 2, "II") == 0)
    t.little = true;
  else if (bytes.compare(0, 2, "MM") == 0)
    t.little = false;
  else
    return TiffResult::unreadable;
  // TIFF's fixed number 42, read in the byte order just chosen.
  if (t.u16(2) != 42) return TiffResult::unreadable;
  std::uint64_t ifd = t.u32(4);
  if (!t.has(ifd, 2)) return TiffResult::unreadable;
  std::uint32_t count = t.u16(ifd);
  std::uint64_t entries = ifd + 2;
  // Each entry takes 12 bytes, and 4 more hold the offset of the next directory. Checking the
  // whole table here lets the loop read and move entries without further checks.
  if (!t.has(entries, 12ull * count + 4)) return TiffResult::unreadable;
  bool removed = false;
  // The index advances only past entries that stay. After a removal the next entry has slid into
  // slot i, so it is examined too, and a repeated GPS entry is also caught.
  for (std::uint32_t i = 0; i < count;) {
    std::size_t entry = entries + 12ull * i;
    if (t.u16(entry) != kGpsInfoTag) {
      ++i;
      continue;
    }
    // An entry is tag (2 bytes), type (2), count (4) and value or offset (4), so the directory's
    // offset sits at byte 8.
    std::uint64_t gps = t.u32(entry + 8);
    // The GPS directory and its values go first, while the entry still names it.
    if (t.has(gps, 2)) {
      std::uint32_t n = t.u16(gps);
      std::uint64_t span = 2 + 12ull * n + 4;
      // A directory that claims to run past the block is wiped up to the block's end instead.
      if (!t.has(gps, span)) span = bytes.size() - gps;
      for (std::uint32_t k = 0; k < n && t.has(gps + 2 + 12ull * k, 12); ++k) {
        std::size_t e = gps + 2 + 12ull * k;
        std::uint64_t size = typeSize(t.u16(e + 2)) * t.u32(e + 4);
        std::uint64_t at = t.u32(e + 8);
        // Values of up to 4 bytes sit inside the entry and vanish with the directory. Larger ones
        // live elsewhere: three RATIONALs take 3 * 8 = 24 bytes at the offset and are zeroed
        // there. This must come before the directory is zeroed, since the offsets are read from
        // it.
        if (size > 4 && t.has(at, size)) t.zero(at, size);
      }
      t.zero(gps, span);
    }
    // Then the entry: the later entries and the next-directory offset move up by one.
    std::size_t end = entries + 12ull * count + 4;
    // The ranges overlap, hence memmove. With 5 entries and the GPS one at index 2, the table is
    // 64 bytes long and 64 - 24 - 12 = 28 bytes move: two entries and the next-directory offset.
    std::memmove(bytes.data() + entry, bytes.data() + entry + 12, end - entry - 12);
    t.zero(end - 12, 12);
    --count;
    t.put16(ifd, count);
    removed = true;
  }
  return removed ? TiffResult::removed : TiffResult::none;
}

// A case-sensitive search for property names anywhere in the text. One hit is enough for the
// callers to replace or blank the whole block, so nothing is parsed.
bool namesPosition(std::string_view xmp) {
  return xmp.find("GPS") != std::string_view::npos || xmp.find("LocationShown") != std::string_view::npos ||
         xmp.find("LocationCreated") != std::string_view::npos;
}

// An XMP packet of the same length that says nothing: the empty packet, padded with
// blanks as packets are; zeros when the room is too small for it.
std::string emptyXmp(std::size_t length) {
  // Keeps the subtraction below from wrapping. A length too short for the packet and its trailer
  // yields blanks only.
  if (length < kEmptyXmp.size() + kXmpTrailer.size()) return std::string(length, ' ');
  std::string out(kEmptyXmp);
  out.append(length - kEmptyXmp.size() - kXmpTrailer.size(), ' ');
  out += kXmpTrailer;
  return out;
}

// An EXIF block (with or without its "Exif\0\0" header) without its GPS directory; a
// block that cannot be read is zeroed. Returns whether it changed.
bool cleanExif(std::string& block) {
  std::size_t skip = std::string_view(block).starts_with(kExifHeader) ? kExifHeader.size() : 0;
  // TIFF offsets count from the TIFF header, not from the "Exif" prefix, so the prefix is cut off
  // before parsing and left in place when the result is put back.
  std::string tiff = block.substr(skip);
  switch (stripTiffGps(tiff)) {
    case TiffResult::none: return false;
    case TiffResult::removed: block.replace(skip, std::string::npos, tiff); return true;
    case TiffResult::unreadable: break;
  }
  // A block already all zeros, or empty, counts as unchanged, so a second run over the same
  // picture does not report a removal again.
  if (block.find_first_not_of('\0') == std::string::npos) return false;
  block.assign(block.size(), '\0');
  return true;
}

// Overwrites in pieces of at most 1 MiB, so a large block costs little memory: 2.5 MiB goes out as
// 1, 1 and 0.5 MiB. With n of 0 nothing is written.
base::Result<void> blank(const Access& a, std::uint64_t at, std::uint64_t n, char fill = '\0') {
  std::string chunk(std::min<std::uint64_t>(n, 1u << 20), fill);
  for (std::uint64_t done = 0; done < n;) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), n - done));
    if (auto ok = a.write(at + done, std::string_view(chunk).substr(0, step)); !ok) return ok;
    done += step;
  }
  return {};
}

// --- the formats ---------------------------------------------------------------------------

base::Result<LocationChange> cleanJpeg(const Access& a) {
  bool changed = false;
  // Skips the two-byte start-of-image marker; from here on, pos stands on a marker at the top of
  // each round.
  std::uint64_t pos = 2;
  while (pos + 4 <= a.length) {
    auto head = a.read(pos, 4);
    if (!head) return std::unexpected(head.error());
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*head)[i]); };
    if (byte(0) != 0xff) break;  // not a marker: the rest is not ours to read
    unsigned marker = byte(1);
    if (marker == 0xff) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xd9 || marker == 0xda) break;  // end of image, or the pixels begin
    // These markers stand alone, without a length field, so only their two bytes are skipped.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      pos += 2;
      continue;
    }
    // Big-endian, and counts its own two bytes but not the marker. A length of 16 means 14 bytes
    // of payload and the next marker at pos + 18. A value below 2 would make the payload size
    // wrap, so it ends the walk.
    std::uint64_t length = static_cast<std::uint64_t>(byte(2)) << 8 | byte(3);
    if (length < 2 || pos + 2 + length > a.length) break;
    std::uint64_t payloadAt = pos + 4;
    std::size_t payloadSize = static_cast<std::size_t>(length - 2);
    // EXIF and XMP share the APP1 marker and are told apart by their header. A file may hold
    // several such segments, so the walk goes on after a match.
    if (marker == 0xe1) {
      auto payload = a.read(payloadAt, payloadSize);
      if (!payload) return std::unexpected(payload.error());
      std::string_view p = *payload;
      if (p.starts_with(kExifHeader)) {
        if (cleanExif(*payload)) {
          if (auto ok = a.write(payloadAt, *payload); !ok) return std::unexpected(ok.error());
          changed = true;
        }
      } else if (p.starts_with(kXmpHeader)) {
        if (namesPosition(p.substr(kXmpHeader.size()))) {
          // Writing starts behind the XMP header, so the segment is still recognised as XMP and
          // holds a valid but empty packet if there is room for one.
          if (auto ok = a.write(payloadAt + kXmpHeader.size(), emptyXmp(payloadSize - kXmpHeader.size())); !ok)
            return std::unexpected(ok.error());
          changed = true;
        }
      } else if (p.starts_with(kXmpExtensionHeader) && namesPosition(p)) {
        // Here the header is zeroed along with the content, so the segment keeps its length but no
        // longer announces itself as extended XMP.
        if (auto ok = blank(a, payloadAt, payloadSize); !ok) return std::unexpected(ok.error());
        changed = true;
      }
    }
    pos += 2 + length;
  }
  return changed ? LocationChange::removed : LocationChange::none;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  auto c = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return c(0) << 24 | c(1) << 16 | c(2) << 8 | c(3);
}

// The reverse of be32(). The braces build a string of exactly four chars, so zero bytes are kept.
std::string be32Bytes(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}

// A PNG chunk's checksum covers its type and data but not its length field, so changing either one
// calls for a new checksum.
std::uint32_t chunkCrc(std::string_view type, std::string_view data) {
  boost::crc_32_type crc;
  crc.process_bytes(type.data(), type.size());
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

// A chunk whose content names a position and cannot be cut down safely: its bytes are
// zeroed and its type becomes a private ancillary one, which every decoder skips.
constexpr std::string_view kPngBlankType = "zaRv";

base::Result<LocationChange> cleanPng(const Access& a) {
  bool changed = false;
  // Skips the 8-byte signature. Each chunk adds 12 bytes to its data (length, type, checksum): a
  // 13-byte IHDR at offset 8 puts the next chunk at 33.
  std::uint64_t pos = 8;
  while (pos + 12 <= a.length) {
    auto head = a.read(pos, 8);
    if (!head) return std::unexpected(head.error());
    std::uint64_t length = be32(*head, 0);
    std::string type = head->substr(4, 4);
    if (pos + 12 + length > a.length) break;
    if (type == "IEND") break;
    bool exif = type == "eXIf";
    bool text = type == "iTXt" || type == "tEXt" || type == "zTXt";
    if ((exif || text) && length > kMaxBlock) {
      if (auto ok = blank(a, pos + 8, length); !ok) return std::unexpected(ok.error());
      if (auto ok = a.write(pos + 4, kPngBlankType); !ok) return std::unexpected(ok.error());
      if (auto ok = a.write(pos + 8 + length, be32Bytes(0)); !ok) return std::unexpected(ok.error());
      changed = true;
    } else if (exif || text) {
      auto data = a.read(pos + 8, static_cast<std::size_t>(length));
      if (!data) return std::unexpected(data.error());
      bool rewrite = false;
      if (exif) {
        rewrite = cleanExif(*data);
      } else {
        // XMP (iTXt "XML:com.adobe.xmp") or a raw EXIF profile kept as text; a
        // compressed one cannot be searched, so it goes whole.
        std::string_view d = *data;
        bool xmp = d.starts_with(std::string_view("XML:com.adobe.xmp\0", 18));
        bool rawProfile = d.starts_with("Raw profile type exif") || d.starts_with("Raw profile type APP1");
        // zTXt is compressed by definition. In iTXt the byte right after the keyword's NUL, at
        // index 18 here, is the compression flag.
        bool compressed = type == "zTXt" || (type == "iTXt" && xmp && d.size() > 18 && d[18] != 0);
        // A raw profile goes even when no position name is found in it; only readable XMP is
        // judged by its text.
        if ((xmp || rawProfile) && (compressed || rawProfile || namesPosition(d))) {
          data->assign(data->size(), '\0');
          type = std::string(kPngBlankType);
          rewrite = true;
        }
      }
      if (rewrite) {
        // The type is written back even when unchanged, as for a cleaned eXIf chunk. The checksum
        // comes from the new type and data, since decoders compare it with what they read.
        if (auto ok = a.write(pos + 4, type); !ok) return std::unexpected(ok.error());
        if (auto ok = a.write(pos + 8, *data); !ok) return std::unexpected(ok.error());
        if (auto ok = a.write(pos + 8 + length, be32Bytes(chunkCrc(type, *data))); !ok)
          return std::unexpected(ok.error());
        changed = true;
      }
    }
    pos += 12 + length;
  }
  return changed ? LocationChange::removed : LocationChange::none;
}

base::Result<LocationChange> cleanWebp(const Access& a) {
  bool changed = false;
  // Skips "RIFF", the file size and "WEBP". Unlike PNG, the chunks carry no checksum, so rewriting
  // the payload is enough.
  std::uint64_t pos = 12;
  while (pos + 8 <= a.length) {
    auto head = a.read(pos, 8);
    if (!head) return std::unexpected(head.error());
    std::string tag = head->substr(0, 4);
    auto c = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>((*head)[4 + i])); };
    std::uint64_t size = c(0) | c(1) << 8 | c(2) << 16 | c(3) << 24;
    if (pos + 8 + size > a.length) break;
    // Tags are four characters, so the blank after "XMP" is part of the name.
    if (tag == "EXIF" || tag == "XMP ") {
      if (size > kMaxBlock) {
        if (auto ok = blank(a, pos + 8, size); !ok) return std::unexpected(ok.error());
        changed = true;
      } else {
        auto data = a.read(pos + 8, static_cast<std::size_t>(size));
        if (!data) return std::unexpected(data.error());
        bool rewrite = false;
        if (tag == "EXIF") {
          rewrite = cleanExif(*data);
        } else if (namesPosition(*data)) {
          *data = emptyXmp(data->size());
          rewrite = true;
        }
        if (rewrite) {
          if (auto ok = a.write(pos + 8, *data); !ok) return std::unexpected(ok.error());
          changed = true;
        }
      }
    }
    // RIFF pads odd-sized chunks with one byte that the size does not count: a chunk of size 5
    // takes 8 + 5 + 1 = 14 bytes.
    pos += 8 + size + (size & 1);
  }
  return changed ? LocationChange::removed : LocationChange::none;
}

// Chooses by content, not by file name. Sixteen bytes cover the longest check, which needs 12; the
// HEIF test comes first and fails before anything is written.
base::Result<LocationChange> clean(const Access& a) {
  auto first = a.read(0, static_cast<std::size_t>(std::min<std::uint64_t>(a.length, 16)));
  if (!first) return std::unexpected(first.error());
  std::string_view b = *first;
  if (isHeifFamily(b)) return base::fail("HEIF and AVIF pictures are not rewritten");
  if (b.starts_with("\xff\xd8\xff")) return cleanJpeg(a);
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return cleanPng(a);
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return cleanWebp(a);
  return LocationChange::none;  // GIF, BMP and anything else carry no EXIF block
}

}  // namespace

// Bytes 0 to 3 are the box size and are not looked at; the brand compared is the one at bytes 8 to
// 11.
bool isHeifFamily(std::string_view b) {
  if (b.size() < 12 || b.substr(4, 4) != "ftyp") return false;
  for (std::string_view brand : {"avif", "avis", "heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
    if (b.substr(8, 4) == brand) return true;
  return false;
}

// The descriptor stays the caller's: it is not closed, and pread and pwrite leave its file
// position where it was.
base::Result<LocationChange> removeLocation(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(fmt::format("fstat: {}", base::errnoText(errno)));
  Access a;
  a.length = static_cast<std::uint64_t>(st.st_size);
  a.read = [fd](std::uint64_t offset, std::size_t n) -> base::Result<std::string> {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::fail(fmt::format("read: {}", base::errnoText(errno)));
      // End of file before n bytes: the result is cut to what was read rather than treated as an
      // error.
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
  };
  a.write = [fd](std::uint64_t offset, std::string_view bytes) -> base::Result<void> {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (put < 0 && errno == EINTR) continue;
      // Zero progress counts as failure too; otherwise the loop could repeat the same write
      // forever.
      if (put <= 0) return base::fail(fmt::format("write: {}", base::errnoText(errno)));
      done += static_cast<std::size_t>(put);
    }
    return {};
  };
  return clean(a);
}

base::Result<LocationChange> removeLocation(std::string& bytes) {
  Access a;
  a.length = bytes.size();
  a.read = [&bytes](std::uint64_t offset, std::size_t n) -> base::Result<std::string> {
    // substr() throws for an offset beyond the string, so that case returns an empty result like a
    // read at end of file.
    if (offset >= bytes.size()) return std::string();
    return bytes.substr(static_cast<std::size_t>(offset), n);
  };
  a.write = [&bytes](std::uint64_t offset, std::string_view in) -> base::Result<void> {
    // With the range checked, replace() swaps equal lengths and the string never grows.
    if (offset > bytes.size() || in.size() > bytes.size() - offset) return base::fail("write past the end");
    bytes.replace(static_cast<std::size_t>(offset), in.size(), in);
    return {};
  };
  return clean(a);
}

}  // namespace zarvo::images
