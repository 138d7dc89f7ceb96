#pragma once
// Versioned URLs of the site's own style sheets, scripts and fonts. The front-end build
// records each file's version (a hash of its content) and size in
// assets/vendor/asset-versions.txt, one "URL-PATH VERSION SIZE" per line. A page links a
// file as "PATH?v=VERSION" (template function `asset`), and the static route sends a file
// asked for with its current version as immutable: a browser keeps it and never asks
// again, and a changed file is linked under a new URL.
//
// A recorded version holds only while the file still has the recorded size and is not
// newer than the list; a file edited after the build is linked plainly (and checked
// before each use) until the build runs again. The list is read again when it changes.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zarvo::pages {

class AssetVersions {
 public:
  // `root` is the directory the URL paths are relative to (the working directory when
  // empty); the list is `root`/assets/vendor/asset-versions.txt.
  explicit AssetVersions(std::filesystem::path root = {});

  // "PATH?v=VERSION" while the file's recorded version holds; `path` unchanged otherwise.
  std::string url(std::string_view path);

  // True when `version` is the version recorded for the URL path `path` and it still holds.
  bool isCurrent(std::string_view path, std::string_view version);

 private:
  struct Entry {
    std::string version;
    std::uintmax_t size = 0;
  };
  // The version of `path` that holds now, or empty.
  std::string currentVersion(std::string_view path);
  void reloadIfChanged();

  std::filesystem::path root_, list_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::filesystem::file_time_type listTime_{};
  std::uintmax_t listSize_ = 0;
  bool loaded_ = false;
};

// The versions of the site the server runs in.
AssetVersions& assetVersions();

}  // namespace zarvo::pages
