#pragma once
// The parsed template sets of the pages, kept between requests and parsed again as soon
// as one of their files changes.
//
// Every request stats the ten files of its page's set (the page file and the shared
// files). The set parsed earlier is used when every file still has the same device,
// inode, size, modification time and status-change time (both to the nanosecond) as
// when it was read. A file that may have been written again within the same tick of the
// file system's clock (its modification time is not clearly older than the moment it was
// read) is not trusted on its stamp alone: its content is read and compared with what
// was parsed until its stamp is old enough. So an edit takes effect on the very next
// request, also one of the same size within the same second.
//
// A set that cannot be built (a file missing, unreadable or not parsing) is never kept:
// the request gets exactly the error an uncached load gives.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "tmpl/template.hpp"

namespace zarvo::pages {

// What identifies one version of a file without reading it.
struct FileStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0, changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

class TemplateCache {
 public:
  // How recent a modification time must be, relative to the moment the file was read,
  // for the file's content to be compared instead of trusting its stamp. Generous: file
  // system clocks tick coarsely, and some keep whole seconds.
  static constexpr std::int64_t kRacyWindowNs = 2'000'000'000;
  // Sets kept at most; past it the least recently checked one goes.
  static constexpr std::size_t kMaxSets = 256;

  // The template set of `pageName` in the working directory, escaped for its entry
  // template and safe to execute from several threads at once. Fails as loadTemplateSet
  // does.
  base::Result<std::shared_ptr<tmpl::TemplateSet>> get(std::string_view pageName);

  // Counters for tests and benchmarks: sets parsed, sets reused after a stat alone, sets
  // reused after their content was compared.
  struct Counts {
    std::uint64_t parsed = 0, reusedByStamp = 0, reusedByContent = 0;
  };
  Counts counts() const;
  void clear();

 private:
  struct Entry {
    std::shared_ptr<tmpl::TemplateSet> set;
    std::vector<FileStamp> stamps;
    std::vector<std::string> texts;  // kept while `racy`, to compare with
    bool racy = false;
    std::uint64_t lastUse = 0;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
  Counts counts_;
  std::uint64_t clock_ = 0;
};

// The cache the page handler uses.
TemplateCache& templateCache();

}  // namespace zarvo::pages
