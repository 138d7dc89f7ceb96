#pragma once
// The public branch lookup: the branches of one province, by "pr_code", as JSON.
#include "db/database.hpp"
#include "http/response.hpp"
#include "pages/page_data.hpp"

#include <optional>

namespace zarvo::pagedata {

void handleBranchesApi(http::Request& r, http::ResponseWriter& w, db::Database& db);

// "branches": the provinces (loadProvinces) and every branch of them with its address,
// telephone and coordinates ("DealerBranches"), for the dealer's data and the
// nearest-branch sort. Branches that cannot be read leave the list empty; the page works
// without them.
std::optional<pages::PageData> loadBranchDirectory(db::Database& db);

}  // namespace zarvo::pagedata
