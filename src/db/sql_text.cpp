/*
 * Finds the stretches of a T-SQL text that a rewrite must copy untouched. The first character
 * picks the scanner, and an unchanged index tells the caller to treat that character as ordinary
 * text.
 */
#include "db/sql_text.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace zarvo::db {

namespace {

// The end of a quoted stretch whose opening character is at i.
std::size_t skipQuoted(std::string_view sql, std::size_t i, char close) {
  for (++i; i < sql.size(); ++i) {
    if (sql[i] != close) continue;
    if (i + 1 < sql.size() && sql[i + 1] == close) {
      // In 'a''b' the second quote is stepped over here; otherwise the literal would end after a.
      ++i;  // a doubled closing character
      continue;
    }
    return i + 1;
  }
  return sql.size();
}

std::size_t skipBlockComment(std::string_view sql, std::size_t i) {
  int depth = 0;
  while (i < sql.size()) {
    if (sql.substr(i, 2) == "/*") {
      ++depth;
      i += 2;
    } else if (sql.substr(i, 2) == "*/") {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return sql.size();
}

}  // namespace

std::size_t skipQuotedOrComment(std::string_view sql, std::size_t i) {
  if (i >= sql.size()) return i;
  switch (sql[i]) {
    case '\'': return skipQuoted(sql, i, '\'');
    case '"': return skipQuoted(sql, i, '"');
    case '[': return skipQuoted(sql, i, ']');
    case '-':
      // Without a line feed find gives npos, which min cuts to the text's length.
      if (sql.substr(i, 2) == "--") return std::min(sql.find('\n', i), sql.size());
      return i;
    case '/':
      if (sql.substr(i, 2) == "/*") return skipBlockComment(sql, i);
      return i;
    default: return i;
  }
}

std::string_view trimSqlSpace(std::string_view sql) { return base::trim(sql, " \t\n\v\f\r"); }

bool isSqlNameChar(char c) {
  return base::isAsciiAlnum(c) || c == '_' || c == '@' || c == '#' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace zarvo::db
