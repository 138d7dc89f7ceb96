#pragma once
// Sized copies of stored pictures. Beside every picture stored under images/FOLDER/ the
// server keeps copies a few widths wide, in WebP and in JPEG, turned upright and without
// metadata, in images/FOLDER/sized/. No stored name can be "sized" (stored names begin
// with a number or with "news_"), so the copies never collide with a stored picture.
// Pages show the copies; the originals stay as they were stored.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::images {

// Widths of the sized copies, narrowest first. A copy is never wider than its original:
// a narrower original gets the widths below its own and one copy at its own width.
inline constexpr std::array<int, 3> kWidths{320, 640, 1200};

// What the pages need to know of a stored picture to show its copies.
struct Picture {
  int width = 0;   // the original's size once turned upright
  int height = 0;
  std::vector<int> widths;  // widths of the copies that exist, narrowest first, each in WebP and JPEG
};

// The copies of picture `storedName` in images/`folder`/ (relative to the working
// directory); nullopt while they have not been made (or the picture could not be read).
std::optional<Picture> describe(std::string_view folder, std::string_view storedName);

// URL path of one copy: "/images/promotions/sized/NAME.640.webp" (format "webp" or
// "jpg"), with the stored name percent-encoded as a path segment.
std::string sizedUrl(std::string_view folder, std::string_view storedName, int width, std::string_view format);

}  // namespace zarvo::images
