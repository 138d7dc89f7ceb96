#pragma once
// Inside the file server: from a URL path to an open file or directory, never leaving
// the served root, and the answer when opening fails.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace zarvo::http {

// True when an element of the path, split at "/" or "\\", is "..".
bool hasDotDotElement(std::string_view path);

// The answer to a failed open or stat, by its error number.
void replyForErrno(ResponseWriter& w, int error);

// Where the served tree ends; empty for the file routine, which is not rooted.
struct Jail {
  std::filesystem::path root;  // canonical
  bool active = false;
};

// The canonical form of `p` when it stays inside the jail (symbolic links resolved).
std::optional<std::filesystem::path> confine(const Jail& jail, const std::filesystem::path& p, int& error);

// Opens the file or directory for reading; `rooted` refuses a symbolic link as the last
// element. -1 with errno set on failure.
int openEntry(const std::filesystem::path& p, bool rooted);

// Opens `relative` below the directory `root` in one step: the kernel refuses every
// path, symbolic links included, that would lead out of it. -1 with errno set on
// failure; errno ENOSYS where the kernel cannot do it.
int openBeneath(int root, const std::string& relative);

// The root directory, opened at most once a second per thread (a directory put in its
// place under the same name is served within that second). The descriptor stays the
// cache's; -1 with errno set when the root cannot be opened.
int rootDescriptor(const std::filesystem::path& root);

}  // namespace zarvo::http
