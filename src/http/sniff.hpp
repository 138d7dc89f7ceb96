#pragma once
// The Content-Type a body gets when its handler set none.
#include <string>
#include <string_view>

namespace zarvo::http {

// The Content-Type a browser would sniff from the first (up to 512) bytes of a body.
std::string sniffContentType(std::string_view firstBytes);

// The picture type of bytes that begin as a JPEG, PNG, GIF, WebP, BMP, icon, AVIF or
// HEIF file ("image/..."); empty for anything else.
std::string_view pictureContentType(std::string_view firstBytes);

}  // namespace zarvo::http
