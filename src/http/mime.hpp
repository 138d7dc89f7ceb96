#pragma once
// Content types by file extension, for the file server and anyone storing uploads.
#include <string_view>

namespace zarvo::http {

// The Content-Type for a file extension given with its dot (".css"), compared without
// case; empty when the extension is not in the table. Text types carry
// "; charset=utf-8".
std::string_view contentTypeByExtension(std::string_view extension);

// The extension of a file name with its dot: what follows the last "." of the last
// path element, or empty when that element has no dot.
std::string_view fileExtension(std::string_view name);

}  // namespace zarvo::http
