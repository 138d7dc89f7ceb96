#pragma once
// Inside the file server: the page listing a directory that has no index.html.
#include <sys/stat.h>

#include <filesystem>

#include "http/request.hpp"
#include "http/response.hpp"

namespace zarvo::http {

// Answers with the HTML list of the directory `dir` (whose stat is `st`): one link per
// entry, sorted by name, directories with a trailing slash. If-Modified-Since applies
// against the directory's modification time.
void serveListing(Request& r, ResponseWriter& w, const std::filesystem::path& dir, const struct stat& st);

}  // namespace zarvo::http
