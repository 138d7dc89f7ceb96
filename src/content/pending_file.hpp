#pragma once
// A stored upload while it is being written: unseen under its stored name until every
// byte is on disk, then published whole, or removed. Used by the upload store only.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_descriptor.hpp"
#include "content/upload.hpp"

namespace zarvo::content {

StoreError storeError(StoreStep step, const std::filesystem::path& path, std::string message);

// A file being written into an upload folder. Nobody sees it under its stored name
// until it is complete: it is written as an unnamed file of the folder (O_TMPFILE) and
// linked in by publish(), or, where the file system has no unnamed files, under a
// hidden name that publish() renames. A file that is not published is removed, and an
// unnamed one cannot outlive the process.
class PendingFile {
 public:
  static std::expected<PendingFile, StoreError> create(const std::filesystem::path& dir,
                                                       const std::filesystem::path& path);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile() { discard(); }

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Appends every byte; a failure names the file ("write images/news/x.jpg: ...").
  std::expected<void, StoreError> append(std::string_view bytes);

  // Makes the complete file appear under its stored name, replacing a file of that
  // name. The bytes reach the disk first, so the name never leads to a cut file, not
  // even after a power failure.
  // The picture's location metadata is removed first (in place, pixels untouched): no
  // stored file ever holds where a photo was taken.
  std::expected<void, StoreError> publish();

  // Removes what was written; nothing stays under any name.
  void discard();

 private:
  explicit PendingFile(std::filesystem::path path) : path_(std::move(path)) {}

  int linkTo(const std::filesystem::path& name) const;
  std::expected<void, StoreError> close();
  std::unexpected<StoreError> copyFailure(const char* what);
  std::unexpected<StoreError> createFailure(const char* what);

  std::filesystem::path path_;
  std::filesystem::path hidden_;  // the file's hidden name, when it has one
  base::FileDescriptor fd_;
};

}  // namespace zarvo::content
