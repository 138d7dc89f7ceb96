#pragma once
// The last page data a loader read, kept for as long as the database's data stamp says
// nothing has changed since (db::Database::dataStamp). A page built from it is the page a
// fresh read would give: any commit, also by another program writing into the database
// files, moves the stamp and the next request reads afresh. Backends that cannot tell
// give no stamp, and their pages are always read afresh.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "pages/page_data.hpp"

namespace zarvo::pagedata {

class ReusedPageData {
 public:
  struct Kept {
    pages::PageData data;  // the template values are immutable and shared, so a copy is cheap
    std::size_t rows = 0;  // what the loader logs about its read
  };

  // The kept data when it was read under `stamp`.
  std::optional<Kept> find(std::uint64_t stamp) const {
    std::lock_guard lock(mu_);
    if (!kept_ || stamp_ != stamp) return std::nullopt;
    return kept_;
  }

  // Keeps data read under `stamp`, unless data read under a later stamp is kept already.
  void keep(std::uint64_t stamp, Kept kept) {
    std::lock_guard lock(mu_);
    if (kept_ && stamp_ > stamp) return;
    stamp_ = stamp;
    kept_ = std::move(kept);
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t stamp_ = 0;
  std::optional<Kept> kept_;
};

}  // namespace zarvo::pagedata
