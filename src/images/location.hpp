#pragma once
// Location metadata in picture files. A phone photo carries the place it was taken in
// its EXIF block (the GPS directory) and sometimes in an XMP packet; neither may leave
// the server. The picture is changed in place, byte for byte the same length, without
// touching its pixels: the GPS directory is taken out of the EXIF block (orientation,
// camera and date stay), and an XMP packet that names a position is emptied. A block
// that cannot be read safely is blanked whole rather than left.
//
// Handled: JPEG (APP1 EXIF and XMP), PNG (eXIf, and XMP in iTXt), WebP (EXIF and XMP
// chunks). GIF and BMP carry no EXIF. HEIF and AVIF keep their metadata in a box
// structure this code does not rewrite: the back office refuses them (isHeifFamily).
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zarvo::images {

// What removeLocation did.
enum class LocationChange { none, removed };

// Removes the location metadata of the picture in the open file `fd` (read and written
// with pread/pwrite; its length never changes). Fails on an I/O error or for a HEIF or
// AVIF file, which it leaves as it is.
base::Result<LocationChange> removeLocation(int fd);

// The same for a picture held in memory (tests, and small parts).
base::Result<LocationChange> removeLocation(std::string& bytes);

// Whether the first bytes begin a HEIF or AVIF file.
bool isHeifFamily(std::string_view firstBytes);

// The formats the back office stores, as its messages name them.
inline constexpr std::string_view kAcceptedFormatsText = "JPG, PNG, GIF, WebP หรือ BMP";

}  // namespace zarvo::images
