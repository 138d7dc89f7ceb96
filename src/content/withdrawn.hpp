#pragma once
// Pictures taken off the site. When an item is deleted, or an edit replaces one of its
// pictures, the stored file and its sized copies move out of the served site into the
// withdrawn folder (setting ZARVO_WITHDRAWN_DIR), under the same folder and names:
//   WITHDRAWN/promotions/NAME, WITHDRAWN/promotions/sized/NAME.640.webp, ...
// Their URLs answer 404 from then on. Nothing is ever removed: a name already taken in
// the withdrawn folder gets a number ("NAME~2"), and a move across file systems copies
// the file to the disk before the original goes.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/database.hpp"

namespace zarvo::content {

// Set once at start, before serving: an absolute path outside the site folder.
void setWithdrawnDir(std::filesystem::path dir);
const std::filesystem::path& withdrawnDir();

// Moves the pictures `names` of the upload folder `folder` ("promotions" or "news") with
// their sized copies into the withdrawn folder. Called once the statement that stopped
// naming them succeeded. Each failure is logged and ends only that file; empty names and
// names that are no bare file name are skipped.
void withdrawPictures(std::string_view folder, const std::vector<std::string>& names);

// The pictures a content row names, read before a statement stops naming them.
inline constexpr std::string_view kItemPicturesSql =
    "SELECT PN_STATUS, PN_IMG_1, PN_IMG_2, PN_IMG_3, PN_IMG_4 FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS WHERE PN_ID = @p1";

struct ItemPictures {
  std::string folder;                // "promotions" for a promotion row, else "news"
  std::array<std::string, 4> names;  // PN_IMG_1 to PN_IMG_4, empty where none
};

// The pictures of row `id` through a statement runner (the pool or a transaction);
// nullopt when there is no such row.
template <class Runner>
base::Result<std::optional<ItemPictures>> itemPictures(Runner& run, std::int64_t id) {
  auto rows = run.query(kItemPicturesSql, {id});
  if (!rows) return std::unexpected(rows.error());
  std::optional<ItemPictures> found;
  for (;;) {
    auto more = (*rows)->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (found) continue;
    auto text = [&](int i) {
      const auto* t = std::get_if<std::string>(&(*rows)->cell(i));
      return t ? *t : std::string();
    };
    ItemPictures p;
    p.folder = text(0) == "P" ? "promotions" : "news";
    for (int i = 0; i < 4; ++i) p.names[static_cast<std::size_t>(i)] = text(i + 1);
    found = std::move(p);
  }
  return found;
}

}  // namespace zarvo::content
