#pragma once
// The bytes of small served files kept in memory, so that a hot icon or picture costs a
// stat instead of an open, a read and a close. An entry is used only while a stat of
// its path still finds the same file (device and inode) with the same size,
// modification and change times: a file edited, replaced or removed is read from disk
// again on the next request. Only bytes read through the server's confined open are
// kept, so a path that now leads elsewhere finds another inode and misses.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/text.hpp"

namespace zarvo::http {

// A kept file: its bytes and what its reply says of it, worked out once when it was read.
struct KeptFile {
  std::string bytes;
  std::string typeByName;    // the type its name gives (may be empty)
  std::string contentType;   // the type the reply carries: by name, else sniffed
  std::string etag;          // its entity tag, from the stat it was read under
  std::string lastModified;  // its modification time as an HTTP date; empty for none
};

class SmallFileCache {
 public:
  // Files up to `maxFileSize` bytes, `capacity` bytes in all. A file changed less than
  // `settleSeconds` ago may still be being written, and a write that lands in the same
  // tick of the file system's clock leaves its times as they were: such a file is served
  // but not kept.
  SmallFileCache(std::size_t maxFileSize, std::size_t capacity, int settleSeconds = 2)
      : maxFileSize_(maxFileSize), capacity_(capacity), settleSeconds_(settleSeconds) {}

  // Whether a file of this size is kept at all.
  bool fits(std::uint64_t size) const { return size <= maxFileSize_; }

  // Whether anything is kept for `key` (to be checked with find()).
  bool holds(std::string_view key) const;

  // The file kept for `key`, when `current` (a fresh stat of its path) shows the same
  // unchanged file.
  std::shared_ptr<const KeptFile> find(std::string_view key, const struct stat& current) const;

  // Keeps the file `st` describes under `key`, and hands it back (kept or not). When the
  // cache is full it is emptied first: the files a site serves often come back at once,
  // and a site whose small files outgrow the cache loses only the saving.
  std::shared_ptr<const KeptFile> remember(std::string_view key, const struct stat& st, KeptFile file);

  std::size_t size() const;  // bytes held

 private:
  struct Entry {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
    struct timespec changed;
    std::shared_ptr<const KeptFile> file;
  };
  static bool same(const Entry& e, const struct stat& st);
  bool settled(const struct stat& st) const;

  std::size_t maxFileSize_;
  std::size_t capacity_;
  int settleSeconds_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, base::TextHash, std::equal_to<>> entries_;
  std::size_t held_ = 0;
};

// The cache of the process's file servers: files up to 64 KiB, 32 MiB in all.
SmallFileCache& smallFiles();

}  // namespace zarvo::http
