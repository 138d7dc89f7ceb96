// Where uploads go and the names they are stored under: the upload folders, the
// client's file name reduced to its last element, and the byte rules that fit a news
// image's name into its column.
#include "content/upload.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

namespace zarvo::content {

namespace fs = std::filesystem;

std::vector<const http::FilePart*> uploadedImages(const http::Form& form) {
  auto images = form.files("PN_IMAGES");
  if (images.empty()) images = form.files("PN_IMAGES[]");
  return images;
}

fs::path promotionUploadDir() { return fs::path("images") / "promotions"; }
fs::path newsUploadDir() { return fs::path("images") / "news"; }

void makeUploadDir(const fs::path& dir) {
  std::error_code ignored;
  fs::create_directories(dir, ignored);  // mkdir with 0777, the umask applies
}

std::int64_t uploadStamp() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::string clientFileName(std::string_view given) {
  auto slash = given.find_last_of("/\\");
  if (slash != std::string_view::npos) given.remove_prefix(slash + 1);
  if (given.size() >= 2 && given[1] == ':' &&
      ((given[0] >= 'A' && given[0] <= 'Z') || (given[0] >= 'a' && given[0] <= 'z')))
    given.remove_prefix(2);
  return std::string(given);
}

std::string promotionStoredName(std::int64_t stamp, std::size_t index, std::string_view clientName) {
  return fmt::format("{}_{}_{}", stamp, index, clientName);
}

std::string newsSavePrefix(std::int64_t stamp, std::size_t index) { return fmt::format("news_{}_{}_", stamp, index); }

std::string newsUpdatePrefix(std::int64_t stamp, int slot) { return fmt::format("news_upd_{}_{}_", stamp, slot); }

std::string cutBytes(std::string_view text, std::size_t limit) { return std::string(text.substr(0, limit)); }

std::string fitNewsFileName(std::string_view prefix, std::string_view clientName, FitVariant variant) {
  std::string out(prefix);
  if (prefix.size() + clientName.size() <= kNewsFileNameLimit) {
    out += clientName;
    return out;
  }
  // The extension starts at the last "." unless a path separator stands after it.
  std::string_view ext;
  for (std::size_t i = clientName.size(); i-- > 0;) {
    char c = clientName[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = clientName.substr(i);
      break;
    }
  }
  std::string_view stem = clientName.substr(0, clientName.size() - ext.size());
  auto room = static_cast<std::int64_t>(kNewsFileNameLimit) - static_cast<std::int64_t>(prefix.size()) -
              static_cast<std::int64_t>(ext.size());
  bool fits = variant == FitVariant::newsSave ? room >= 0 : room > 0;
  if (fits)
    out += stem.substr(0, static_cast<std::size_t>(room));
  else
    out += clientName.substr(0, 5);
  out += ext;
  return out;
}

}  // namespace zarvo::content
