#pragma once
// Storage of uploaded images under images/promotions and images/news of the working
// directory, and the names they are stored under. All lengths are bytes of UTF-8 text.
// A stored file is complete or absent: it appears under its name only once all its
// bytes are written, and a failed or interrupted store leaves nothing behind.
// Its parts: upload_names.cpp (folders, stored names), upload_checks.cpp (size limit,
// refusal messages), upload_store.cpp (the copy, counters) over pending_file.hpp (the
// write that is published whole).
#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/form.hpp"

namespace zarvo::content {

// The images of a save: the file parts "PN_IMAGES", or when the body has none,
// "PN_IMAGES[]" (the two lists are never merged).
std::vector<const http::FilePart*> uploadedImages(const http::Form& form);

// Upload folders, relative to the working directory.
std::filesystem::path promotionUploadDir();  // images/promotions
std::filesystem::path newsUploadDir();       // images/news

// Creates the directory and any missing parents (mode 0777 before the umask). The
// outcome is deliberately not examined: a failure shows when a file cannot be created.
void makeUploadDir(const std::filesystem::path& dir);

// Nanoseconds since 1970-01-01 00:00:00 UTC; read afresh for every image.
std::int64_t uploadStamp();

// The client's file name reduced to its last path element: what follows the last "/"
// or "\", without a leading drive prefix such as "C:".
std::string clientFileName(std::string_view given);

// "<stamp>_<index>_<client name>": promotion images, never cut.
std::string promotionStoredName(std::int64_t stamp, std::size_t index, std::string_view clientName);
// "news_<stamp>_<index>_": news-save prefix (index from 0).
std::string newsSavePrefix(std::int64_t stamp, std::size_t index);
// "news_upd_<stamp>_<slot>_": news-update prefix (slot 1 to 4).
std::string newsUpdatePrefix(std::int64_t stamp, int slot);

inline constexpr std::size_t kNewsFileNameLimit = 100;

enum class FitVariant { newsSave, newsUpdate };

// The stored name of a news image: prefix + client name when that fits in 100 bytes;
// otherwise the stem is cut so that prefix + stem + extension is exactly 100 bytes. When
// the extension leaves no room (news save: room below 0; news update: room 0 or below),
// the name is prefix + the first 5 bytes of the client name + the extension, longer than
// 100 bytes. Cuts count bytes and may end inside a UTF-8 character.
std::string fitNewsFileName(std::string_view prefix, std::string_view clientName, FitVariant variant);

// The first `limit` bytes of the text (the whole text when shorter).
std::string cutBytes(std::string_view text, std::size_t limit);

// Which step of storing an image failed.
enum class StoreStep { open, create, copy };

struct StoreError {
  StoreStep step;
  std::filesystem::path path;  // the file that was (to be) created
  base::Error error;
};

// Writes every byte of the part to dir/storedName (mode 0666 before the umask), which
// appears, replacing a file of that name, only when complete. On any failure nothing
// is left: no file under the stored name or any other.
std::expected<void, StoreError> storeUpload(const std::filesystem::path& dir, std::string_view storedName,
                                            const http::FilePart& part);
// The same for a part that is already open.
std::expected<void, StoreError> storeUpload(const std::filesystem::path& dir, std::string_view storedName,
                                            std::istream& part);

// How a part that lies in the request body's file is copied into the stored file: by
// the kernel (copy_file_range), with the same arguments and results. Where it refuses
// or fails, the rest is read and written, and a failure is reported as for any part.
// Replaceable so that tests can make it refuse; nullptr puts back copy_file_range.
using CopyFileRange = ssize_t (*)(int inFd, off_t* inOffset, int outFd, off_t* outOffset, std::size_t length,
                                  unsigned flags);
void setCopyFileRange(CopyFileRange copy);

// Pictures stored since start and their bytes, for the process's numbers.
struct UploadCounters {
  std::atomic<std::uint64_t> stored{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> refused{0};  // files refused (not a picture, too large)
};
UploadCounters& uploadCounters();

// The largest uploaded image the endpoints store, in bytes. Set once at start, before
// serving; 20 MiB unless set.
inline constexpr std::uint64_t kDefaultMaxImageBytes = 20u << 20;
void setMaxImageBytes(std::uint64_t bytes);
std::uint64_t maxImageBytes();

// The pictures of the largest staff form the body limit allows for: the news form sends
// at most four, the promotion form any number, of which ten at full size fit.
inline constexpr std::uint64_t kPicturesPerStaffForm = 10;
// The largest body a staff form may send: its pictures at maxImageBytes() each, plus
// `fields` bytes for its text fields and the multipart framing. Bodies kept for the
// staff endpoints are cut off beyond it.
std::uint64_t largestStaffForm(std::uint64_t fields);

// "42.7 MB", "350 KB": a size as the back office writes it.
std::string sizeText(std::uint64_t bytes);

// Checks the images of a request before any is stored: each must begin as a picture
// and be at most `limit` bytes. Returns the Thai message naming every refused file, or
// nothing when all may be stored. A part that cannot be read is left to the store.
std::optional<std::string> refusedImages(const std::vector<const http::FilePart*>& images, std::uint64_t limit);

// Removes a file stored earlier in the same request, when the request as a whole failed.
void removeStoredUpload(const std::filesystem::path& dir, std::string_view storedName);

}  // namespace zarvo::content
