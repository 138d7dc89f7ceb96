#pragma once
// Reading T-SQL statement texts: the stretches in which nothing is syntax, so that a
// rewrite of the statement (parameter markers, database names) leaves them alone.
#include <cstddef>
#include <string_view>

namespace zarvo::db {

// Where the quoted stretch or comment that starts at sql[i] ends (the index after it),
// or i when none starts there. The stretches: a string literal '…' and the quoted names
// "…" and […], in which a doubled closing character stands for itself; a line comment
// from "--" to the end of the line (the line feed not included); a block comment from
// "/*" to its "*/", block comments nesting. One that is not closed runs to the end of
// the text, as the server reads it.
std::size_t skipQuotedOrComment(std::string_view sql, std::size_t i);

// The text without the white space of SQL around it: blanks, tabs, line ends, vertical
// tabs and form feeds.
std::string_view trimSqlSpace(std::string_view sql);

// A character that continues a name, a variable (@name) or a temporary table (#name):
// ASCII letters and digits, _ @ # $, and every byte of a non-ASCII character.
bool isSqlNameChar(char c);

}  // namespace zarvo::db
