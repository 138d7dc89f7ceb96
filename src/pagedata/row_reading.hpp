#pragma once
// Reading result rows into records: every column read in its kind, the row refused as
// a whole when one column cannot be read.
#include <optional>
#include <string>

#include "base/error.hpp"
#include "db/database.hpp"
#include "db/kinds.hpp"

namespace zarvo::pagedata {

// Collects the first failure of a row's column reads.
class RowReader {
 public:
  explicit RowReader(const db::Rows& rows) : rows_(rows) {}

  std::string text(int column) { return take(db::readText(rows_.cell(column)), std::string()); }
  std::string requiredText(int column) { return take(db::readRequiredText(rows_.cell(column)), std::string()); }
  std::int32_t int32(int column) { return take(db::readInt32(rows_.cell(column)), std::int32_t{0}); }
  double number(int column) { return take(db::readNumber(rows_.cell(column)), 0.0); }
  std::optional<db::DateTime> dateTime(int column) {
    return take(db::readDateTime(rows_.cell(column)), std::optional<db::DateTime>());
  }

  bool ok() const { return !error_; }
  const base::Error& error() const { return *error_; }

 private:
  template <class T, class D>
  T take(base::Result<T> value, D fallback) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return fallback;
  }

  const db::Rows& rows_;
  std::optional<base::Error> error_;
};

// Runs `each` on every row of the statement's result, in order. A failure while the
// rows are read counts as a failure of the statement: the caller gets no partial list.
template <class Each>
base::Result<void> forEachRow(db::Database& db, std::string_view statement, const db::Params& params, Each each) {
  auto rows = db.query(statement, params);
  if (!rows) return std::unexpected(rows.error());
  while (true) {
    auto more = (*rows)->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    each(static_cast<const db::Rows&>(**rows));
  }
}

// The Thai date text of a stored date: empty for no value or a value in year 1.
std::string thaiDateText(const std::optional<db::DateTime>& value);
// The Thai time text of a stored time: empty for no value or the zero instant
// (0001-01-01 00:00:00 UTC); fractions of a second dropped.
std::string thaiTimeText(const std::optional<db::DateTime>& value);

}  // namespace zarvo::pagedata
