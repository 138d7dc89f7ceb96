#pragma once
// Serving files from disk, rooted so that no request can leave the directory:
// content type by extension then by sniffing, directory redirects and listings,
// Last-Modified/ETag with conditional requests, single and multiple ranges, and for
// text files their precompressed siblings ("x.css.br", "x.css.gz" beside "x.css", with
// its modification time) in the coding the client accepts best.
#include <filesystem>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace zarvo::http {

// The file routine: serves `name` (relative to the working directory) for the request.
// 400 "invalid URL path" when the URL path holds a ".." element; a URL path ending in
// "/index.html" is redirected to "./"; 404/403/500 with their plain texts. A file's
// answers (200, 206, 304) carry `cacheControl` as Cache-Control when it is not empty.
void serveFile(Request& r, ResponseWriter& w, const std::filesystem::path& name, std::string_view cacheControl = {});

// Marks the request so that the file server answers a file only as a picture: with the
// type `pictureType` gives for its name and first bytes, or, when that is empty (no
// picture), as a download (application/octet-stream, Content-Disposition: attachment),
// never as a type a browser shows as a page.
using PictureType = std::string_view (*)(std::string_view name, std::string_view firstBytes);
void servePicturesOnly(Request& r, PictureType pictureType);

// A handler serving the request's path under `root`, which it can never leave.
Handler fileServer(std::filesystem::path root, std::string cacheControl = {});

}  // namespace zarvo::http
