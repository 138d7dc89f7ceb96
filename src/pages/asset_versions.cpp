/*
 * Decides whether a file's recorded version may be used in its URL. url and isCurrent both go
 * through currentVersion, which refreshes the shared entries under the mutex and then compares the
 * file on disk with its entry.
 */
#include "pages/asset_versions.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace zarvo::pages {

AssetVersions::AssetVersions(std::filesystem::path root)
    : root_(std::move(root)), list_(root_ / "assets" / "vendor" / "asset-versions.txt") {}

// Call with mu_ held, as it rewrites the entries. A list that cannot be examined empties them, so
// links become plain until it returns.
void AssetVersions::reloadIfChanged() {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(list_, ec);
  if (ec) {
    entries_.clear();
    loaded_ = false;
    return;
  }
  auto size = std::filesystem::file_size(list_, ec);
  if (ec) size = 0;
  if (loaded_ && time == listTime_ && size == listSize_) return;
  entries_.clear();
  std::ifstream in(list_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path, version;
    std::uintmax_t fileSize = 0;
    if (fields >> path >> version >> fileSize && path.starts_with("/assets/") && !version.empty())
      entries_[path] = Entry{version, fileSize};
  }
  listTime_ = time;
  listSize_ = size;
  loaded_ = true;
}

std::string AssetVersions::currentVersion(std::string_view path) {
  Entry entry;
  std::filesystem::file_time_type listTime;
  {
    std::lock_guard lock(mu_);
    reloadIfChanged();
    auto it = entries_.find(std::string(path));
    if (it == entries_.end()) return {};
    entry = it->second;
    // Entry and list time are copied together, so the file checks below run without the lock and
    // against one state of the list.
    listTime = listTime_;
  }
  std::error_code ec;
  // The leading slash is removed because joining an absolute path would discard root_.
  std::filesystem::path file = root_ / std::filesystem::path(std::string(path.substr(1)));
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size != entry.size) return {};
  auto time = std::filesystem::last_write_time(file, ec);
  if (ec || time > listTime) return {};
  return entry.version;
}

std::string AssetVersions::url(std::string_view path) {
  std::string version = currentVersion(path);
  if (version.empty()) return std::string(path);
  return std::string(path) + "?v=" + version;
}

bool AssetVersions::isCurrent(std::string_view path, std::string_view version) {
  // Without the first test, an empty version would match the empty answer for an unversioned file.
  return !version.empty() && currentVersion(path) == version;
}

AssetVersions& assetVersions() {
  static AssetVersions versions;
  return versions;
}

}  // namespace zarvo::pages
