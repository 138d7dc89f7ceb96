#pragma once
// The Content-Type a body gets when its handler set none.
#include <string>
#include <string_view>

namespace zarvo::http {

// The Content-Type a browser would sniff from the first (up to 512) bytes of a body.
std::string sniffContentType(std::string_view firstBytes);

}  // namespace zarvo::http
