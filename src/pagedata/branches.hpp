#pragma once
// The public branch lookup: the branches of one province, by "pr_code", as JSON.
#include "db/database.hpp"
#include "http/response.hpp"

namespace zarvo::pagedata {

void handleBranchesApi(http::Request& r, http::ResponseWriter& w, db::Database& db);

}  // namespace zarvo::pagedata
