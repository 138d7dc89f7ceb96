/*
 * Maps file names to content types in two steps: fileExtension() cuts the extension from a name,
 * and contentTypeByExtension() looks it up in a fixed table.
 */
#include "http/mime.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "http/headers.hpp"

namespace zarvo::http {

namespace {

// The array's size is written out, so a new entry needs it raised. The search is linear and takes
// the first match, so a second entry for an extension would have no effect.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jfif", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".ogg", "audio/ogg"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".m4a", "audio/mp4"},
    {".mov", "video/quicktime"},
}};

}  // namespace

std::string_view contentTypeByExtension(std::string_view extension) {
  // Empty text and a lone "." are refused here, the latter being what fileExtension() gives for
  // "name.".
  if (extension.size() < 2 || extension.front() != '.') return {};
  auto it = std::find_if(kTypes.begin(), kTypes.end(),
                         [&](const auto& entry) { return equalsIgnoreCase(entry.first, extension); });
  // The view points at a string literal, so callers may keep it.
  return it == kTypes.end() ? std::string_view{} : it->second;
}

std::string_view fileExtension(std::string_view name) {
  // Scanning from the end finds the last dot first: "a.tar.gz" gives ".gz". Meeting a slash first
  // means the last element has no dot, so "dir.d/readme" gives nothing. The result points into the
  // caller's name.
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace zarvo::http
