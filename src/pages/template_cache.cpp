#include "pages/template_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/file_descriptor.hpp"
#include "pages/render.hpp"

namespace zarvo::pages {
namespace {

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The files of a page's set in parsing order.
std::vector<std::string> filesOf(std::string_view pageName) {
  std::vector<std::string> files;
  files.reserve(1 + kSharedTemplateFiles.size());
  files.push_back(std::string(pageName) + ".html");
  for (std::string_view f : kSharedTemplateFiles) files.emplace_back(f);
  return files;
}

// Content and stamp of one file, the stamp taken from the open file itself.
std::optional<std::pair<std::string, FileStamp>> readFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  base::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::readAll(fd.get(), static_cast<std::size_t>(st.st_size) + 1);  // +1: no growing
  if (!text) return std::nullopt;
  return std::pair{std::move(*text), stampOf(st)};
}

// Whether a file of this stamp, read at `readAtNs`, might be written again without its
// stamp changing.
bool isRacy(const FileStamp& s, std::int64_t readAtNs) {
  return std::max(s.modifiedNs, s.changedNs) >= readAtNs - TemplateCache::kRacyWindowNs;
}

std::string workingDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

TemplateCache& templateCache() {
  static TemplateCache cache;
  return cache;
}

TemplateCache::Counts TemplateCache::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void TemplateCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

base::Result<std::shared_ptr<tmpl::TemplateSet>> TemplateCache::get(std::string_view pageName) {
  std::string key = workingDirectory();
  key += '\0';
  key += pageName;
  const std::vector<std::string> files = filesOf(pageName);

  std::vector<FileStamp> stamps(files.size());
  bool allThere = true;
  for (std::size_t i = 0; i < files.size() && allThere; ++i) {
    struct stat st {};
    if (files[i].find('\0') != std::string::npos || ::stat(files[i].c_str(), &st) != 0)
      allThere = false;
    else
      stamps[i] = stampOf(st);
  }

  std::shared_ptr<const Entry> known;
  if (allThere) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) known = it->second;
  }
  auto remember = [&](std::shared_ptr<const Entry> e, bool byContent) {
    std::lock_guard lock(mu_);
    ++(byContent ? counts_.reusedByContent : counts_.reusedByStamp);
    std::const_pointer_cast<Entry>(e)->lastUse = ++clock_;
  };
  if (known && known->stamps == stamps && !known->racy) {
    remember(known, false);
    return known->set;
  }

  // Read every file; the stamps kept are those of the files as read.
  std::int64_t readAt = nowNs();
  std::vector<std::string> texts(files.size());
  std::vector<FileStamp> read(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto got = readFile(files[i]);
    // Something is missing or unreadable: the uncached load gives the request its error
    // (or its set, when the file came back meanwhile).
    if (!got) {
      auto set = loadTemplateSet(pageName);
      if (!set) return std::unexpected(set.error());
      (void)set->escape(set->name());
      return std::make_shared<tmpl::TemplateSet>(std::move(*set));
    }
    texts[i] = std::move(got->first);
    read[i] = got->second;
  }
  bool racy = false;
  for (const auto& s : read) racy = racy || isRacy(s, readAt);

  if (known && known->stamps == read && known->texts == texts) {
    // Unchanged, as its content shows; once its stamps are old enough they alone will do.
    std::shared_ptr<const Entry> kept = known;
    if (!racy) {
      auto trusted = std::make_shared<Entry>(*known);
      trusted->racy = false;
      trusted->texts.clear();
      std::lock_guard lock(mu_);
      entries_[key] = trusted;
      kept = trusted;
    }
    remember(kept, true);
    return kept->set;
  }

  auto set = std::make_shared<tmpl::TemplateSet>(pageTemplateSet(pageName));
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto ok = set->parse(std::filesystem::path(files[i]).filename().string(), texts[i]); !ok)
      return std::unexpected(ok.error());
  }
  // Escaped now, before other threads may execute it; an escaping error is kept by the
  // set and given by every execution.
  (void)set->escape(set->name());

  auto entry = std::make_shared<Entry>();
  entry->set = set;
  entry->stamps = std::move(read);
  entry->racy = racy;
  if (racy) entry->texts = std::move(texts);
  std::lock_guard lock(mu_);
  ++counts_.parsed;
  entry->lastUse = ++clock_;
  entries_[key] = entry;
  if (entries_.size() > kMaxSets) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second->lastUse < oldest->second->lastUse) oldest = it;
    entries_.erase(oldest);
  }
  return set;
}

}  // namespace zarvo::pages
