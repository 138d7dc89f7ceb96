/*
 * Reads branch rows into Branch records, either for a JSON reply about one province or for the
 * page data of the whole directory. Both skip a row with an unreadable column and carry on. They
 * differ when the query fails: the API answers with an error status, while the directory keeps its
 * provinces and gets an empty branch list.
 */
#include "pagedata/branches.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "http/status.hpp"
#include "pagedata/loaders.hpp"
#include "pagedata/records.hpp"
#include "pagedata/row_reading.hpp"
#include "pagedata/statements.hpp"
#include "tmpl/value.hpp"

namespace zarvo::pagedata {

void handleBranchesApi(http::Request& r, http::ResponseWriter& w, db::Database& db) {
  std::string prCode = r.queryValue("pr_code").value_or("");
  if (prCode.empty()) {
    http::errorReply(w, http::status::badRequest, "pr_code is required");
    return;
  }

  std::vector<Branch> branches;
  auto read = forEachRow(db, sql::kBranchesOfProvince, {prCode}, [&](const db::Rows& rows) {
    RowReader row(rows);
    // Columns fill the fields by position, so the statement's select order and the field order of
    // Branch must change together.
    Branch b{row.requiredText(0), row.requiredText(1), row.requiredText(2),
             row.requiredText(3), row.requiredText(4), row.requiredText(5)};
    if (row.ok()) branches.push_back(std::move(b));
  });
  if (!read) {
    base::logf("Error fetching branches for prCode {}: {}", base::clip(prCode), read.error().message);
    http::errorReply(w, http::status::internalServerError, read.error().message);
    return;
  }
  base::logf("Fetched {} branches for prCode {}", branches.size(), base::clip(prCode));

  w.headers().set("Content-Type", "application/json");
  // No branch is written as null, not as an empty array: the page tells the two apart.
  std::string body = branches.empty() ? std::string("null") : base::toJson(branches);
  base::logf("Sending JSON: {}", body);
  w.writeHeader(http::status::ok);
  w.write(body);
}

std::optional<pages::PageData> loadBranchDirectory(db::Database& db) {
  auto data = loadProvinces(db);
  // Without provinces there is no page data at all, and the branch query is not run.
  if (!data) return data;
  std::vector<Branch> branches;
  auto read = forEachRow(db, sql::kDirectoryBranches, {}, [&](const db::Rows& rows) {
    RowReader row(rows);
    Branch b{row.requiredText(0), row.requiredText(1), row.requiredText(2),
             row.requiredText(3), row.requiredText(4), row.requiredText(5)};
    if (row.ok()) branches.push_back(std::move(b));
  });
  if (!read) {
    base::logf("❌ Error querying the branches of the directory: {}", read.error().message);
    // Rows gathered before the failure are dropped, so a list cut short is not shown as the whole
    // directory.
    branches.clear();
  }
  data->insert_or_assign("DealerBranches", tmpl::toValue(std::move(branches)));
  return data;
}

}  // namespace zarvo::pagedata
