/*
 * Stores small files by key under one mutex, with a stat from the caller deciding whether a stored
 * entry still holds and whether a new one may be stored. After a miss in find(), remember() takes
 * the bytes read and the stat that describes them. Files are handed out as shared pointers, so one
 * already handed out outlives its entry.
 */
#include "http/small_files.hpp"

#include <time.h>

#include <algorithm>

namespace zarvo::http {

bool SmallFileCache::same(const Entry& e, const struct stat& st) {
  return S_ISREG(st.st_mode) && e.device == st.st_dev && e.inode == st.st_ino && e.size == st.st_size &&
         e.modified.tv_sec == st.st_mtim.tv_sec && e.modified.tv_nsec == st.st_mtim.tv_nsec &&
         e.changed.tv_sec == st.st_ctim.tv_sec && e.changed.tv_nsec == st.st_ctim.tv_nsec;
}

bool SmallFileCache::holds(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

std::shared_ptr<const KeptFile> SmallFileCache::find(std::string_view key, const struct stat& current) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !same(it->second, current)) return nullptr;
  return it->second.file;
}

bool SmallFileCache::settled(const struct stat& st) const {
  if (settleSeconds_ <= 0) return true;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The change time counts too, since a program can set the modification time back. A time in the
  // future gives a negative age below, so that file is not kept.
  auto latest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  return now.tv_sec - latest >= settleSeconds_;
}

std::shared_ptr<const KeptFile> SmallFileCache::remember(std::string_view key, const struct stat& st, KeptFile file) {
  auto shared = std::make_shared<const KeptFile>(std::move(file));
  const std::size_t size = shared->bytes.size();
  // A byte count that differs from the stat means the bytes and the stat do not describe the same
  // state of the file.
  if (!S_ISREG(st.st_mode) || size > maxFileSize_ || static_cast<off_t>(size) != st.st_size || !settled(st))
    return shared;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // The old entry's bytes come off first: replacing 10 KiB by 12 KiB adds 2 KiB to held_, not 12.
  if (it != entries_.end()) {
    held_ -= it->second.file->bytes.size();
    entries_.erase(it);
  }
  if (held_ + size > capacity_) {
    entries_.clear();
    held_ = 0;
  }
  held_ += size;
  entries_.emplace(std::string(key), Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, shared});
  return shared;
}

std::size_t SmallFileCache::size() const {
  std::lock_guard lock(mutex_);
  return held_;
}

SmallFileCache& smallFiles() {
  static SmallFileCache cache(64 * 1024, 32 * 1024 * 1024);
  return cache;
}

}  // namespace zarvo::http
