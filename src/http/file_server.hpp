#pragma once
// Serving files from disk, rooted so that no request can leave the directory:
// content type by extension then by sniffing, directory redirects and listings,
// Last-Modified/ETag with conditional requests, single and multiple ranges.
#include <filesystem>

#include "http/response.hpp"

namespace zarvo::http {

// The file routine: serves `name` (relative to the working directory) for the request.
// 400 "invalid URL path" when the URL path holds a ".." element; a URL path ending in
// "/index.html" is redirected to "./"; 404/403/500 with their plain texts.
void serveFile(Request& r, ResponseWriter& w, const std::filesystem::path& name);

// A handler serving the request's path under `root`, which it can never leave.
Handler fileServer(std::filesystem::path root);

}  // namespace zarvo::http
