#pragma once
// The static-file routes "/assets/" and "/images/": the prefix is taken off the decoded
// path and, when the client sent one, off the raw path too. A request whose raw form
// does not begin with the prefix (a percent-encoded prefix) is not served.
#include <filesystem>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace zarvo::server {

// The site's files change under the same names, so browsers check them again before
// each use (they are answered 304 when unchanged).
inline constexpr const char* kStaticCacheControl = "no-cache";

// A file asked for with its current version (assets/vendor/asset-versions.txt) never
// changes under that URL; an uploaded picture never changes under its name (every upload
// gets a new one).
inline constexpr const char* kVersionedCacheControl = "max-age=31536000, immutable";
inline constexpr const char* kUploadCacheControl = "max-age=31536000, immutable";

http::Handler staticRoute(std::string prefix, std::filesystem::path directory,
                          std::string cacheControl = kStaticCacheControl);

// The route of the site's files ("/assets/"): a file asked for with its current version
// ("?v=VERSION") is sent as immutable, every other answer as kStaticCacheControl.
http::Handler assetRoute(std::string prefix, std::filesystem::path directory);

// The route of the uploaded images: staff upload files under names they choose, so a
// file here is never trusted to act as a page of the site. Its answers carry a sandbox
// policy and no type sniffing; pictures shown in pages are not affected. Folders are
// answered 404, like missing files, and never listed.
// A sized copy ("FOLDER/sized/NAME.W.FMT" below the prefix) that does not exist yet
// while its original does is made first, then served; it stays 404 without an original.
// A width above the picture's own is redirected (302) to the copy at its own width, so a
// page may always ask for the narrowest width of images::kWidths.
// The directory must be "images", where the copies are made.
http::Handler uploadRoute(std::string prefix, std::filesystem::path directory);

// Whether the upload route can answer the request without waiting: everything but a
// sized copy that still has to be made.
bool uploadNeverWaits(std::string_view prefix, const http::Request& r);

}  // namespace zarvo::server
