#pragma once
// Sized copies of stored pictures. Beside every picture stored under images/FOLDER/ the
// server keeps copies a few widths wide, in WebP and in JPEG, turned upright and without
// metadata, in images/FOLDER/sized/. No stored name can be "sized" (stored names begin
// with a number or with "news_"), so the copies never collide with a stored picture.
// Pages show the copies; the originals stay as they were stored.
//
// Files in images/FOLDER/sized/ for the picture NAME:
//   NAME.WIDTH.webp, NAME.WIDTH.jpg   one pair per width of Picture::widths
//   NAME.info                         what describe() reads, written last (see below)
//   .tmp-*                            a file being written; renamed into place when complete
// A width is the last dot-separated element before the format, so the copies of two
// different names never share a file name, and NAME.info never ends in ".webp" or ".jpg".
//
// NAME.info is two lines of text, "size W H" (the original's size once upright) and
// "widths A B C" (narrowest first). It is written, like every copy, under a temporary
// name and renamed into place, and only after all the copies exist: its presence means
// the copies are complete. Copies are made once and kept as long as the original.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zarvo::images {

// Widths of the sized copies, narrowest first. A copy is never wider than its original:
// a narrower original gets the widths below its own and one copy at its own width.
// The widest (2400) is the picture shown whole, in place of the original: pages never
// link an original.
inline constexpr std::array<int, 4> kWidths{320, 640, 1200, 2400};

// What the pages need to know of a stored picture to show its copies.
struct Picture {
  int width = 0;  // the original's size once turned upright
  int height = 0;
  std::vector<int> widths;  // widths of the copies that exist, narrowest first, each in WebP and JPEG
};

// The copies of picture `storedName` in images/`folder`/ (relative to the working
// directory); nullopt while they have not been made (or the picture could not be read).
// Reads the small info file only. When it is missing, the copies are queued to be made
// in the background (once per name; not again after they could not be made).
std::optional<Picture> describe(std::string_view folder, std::string_view storedName);

// URL path of one copy: "/images/promotions/sized/NAME.640.webp" (format "webp" or
// "jpg"), with the stored name percent-encoded as a path segment.
std::string sizedUrl(std::string_view folder, std::string_view storedName, int width, std::string_view format);

// --- naming -------------------------------------------------------------------------------

// The widths of the copies of an original `uprightWidth` pixels wide (empty for 0 or less).
std::vector<int> copyWidths(int uprightWidth);

// A folder or stored name that may name a file directly inside images/ or a folder of
// it: one path element, not empty, not "." or "..", no "/", "\" or NUL, not beginning
// with "." (the copies' temporary files), and not "sized" for a stored name.
bool safeFolder(std::string_view folder);
bool safeStoredName(std::string_view storedName);

// One copy asked for by URL: the path below "/images/", decoded, "FOLDER/sized/NAME.W.FMT".
struct SizedRequest {
  std::string folder;
  std::string storedName;
  int width = 0;
  std::string format;  // "webp" or "jpg"
};
// nullopt for anything else, or for a folder or name that safeFolder/safeStoredName refuse.
std::optional<SizedRequest> parseSizedPath(std::string_view belowImages);

// "images/FOLDER/NAME", "images/FOLDER/sized/NAME.W.FMT", "images/FOLDER/sized/NAME.info".
std::string originalPath(std::string_view folder, std::string_view storedName);
std::string copyPath(std::string_view folder, std::string_view storedName, int width, std::string_view format);
std::string infoPath(std::string_view folder, std::string_view storedName);

// "size W H\nwidths A B C\n" and back; nullopt for a text that is not exactly that.
std::string infoText(const Picture& picture);
std::optional<Picture> parseInfo(std::string_view text);

// --- pictures -----------------------------------------------------------------------------

// Whether bytes begin as a picture file of a format the back office accepts: JPEG, PNG,
// GIF, WebP, BMP (by its whole header), or AVIF/HEIF. Looks at the first
// kPictureHeadBytes bytes at most.
inline constexpr std::size_t kPictureHeadBytes = 64;
bool looksLikePicture(std::string_view firstBytes);
// The content type of the picture the bytes begin as ("image/jpeg", ...), by the same
// checks; empty when they are no picture of those formats.
std::string_view pictureContentType(std::string_view firstBytes);

// The WebP file without its EXIF, XMP and ICC chunks (their flags cleared in the VP8X
// header); nullopt for bytes that are not a well-formed WebP file.
std::optional<std::string> webpWithoutMetadata(std::string_view webp);

// --- making the copies --------------------------------------------------------------------

// Starts the picture library (once, before any other call below) and the background
// makers: `threads` threads, and at most that many pictures being made at once by
// requests and the background together. Fails when the library cannot start.
base::Result<void> start(std::size_t threads);

// Makes the copies of a stored picture now unless they exist; the original must be a
// plain file (no link) inside images/FOLDER/. Pictures are made one at a time per name:
// a second caller for the same name waits for the first. Fails for an original that is
// missing or cannot be read as a picture.
base::Result<Picture> ensureCopies(std::string_view folder, std::string_view storedName);

// Has the copies made in the background (returns at once; nothing before start()). A
// name already queued, or whose copies could not be made, is not queued again; a full
// queue drops the request, and the copies are then made on their first request.
void makeLater(std::string_view folder, std::string_view storedName);

// Says once per picture (for the process's life) why it has no sized copies: a drawing
// (SVG) is shown as it is, which is no error; any other failure is one.
void reportNoCopies(std::string_view folder, std::string_view storedName, std::string_view error);

// The background queue: pictures waiting now, and requests dropped because it was full.
struct QueueStats {
  std::size_t depth = 0;
  std::uint64_t dropped = 0;
};
QueueStats queueStats();

// Waits until the background queue is empty and no background picture is being made.
void drain();

}  // namespace zarvo::images
