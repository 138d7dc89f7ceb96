/*
 * Checks, from a table of cases, how far skipQuotedOrComment moves from a start position: past a
 * whole literal, quoted name or comment, to the end of the text when it is unclosed, or nowhere
 * when none starts there.
 */
#include "db/sql_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::db {
namespace {

TEST(SkipQuotedOrComment, EndsOfEachStretch) {
  struct Case {
    std::string_view sql;
    std::size_t at;
    std::string_view skipped;  // empty: nothing starts there
  };
  const Case cases[] = {
      {"SELECT 'a''b' + x", 7, "'a''b'"},
      {"'it''s'", 0, "'it''s'"},
      {"'' + 1", 0, "''"},
      {"[odd]]name] = 1", 0, "[odd]]name]"},
      {"\"say \"\"hi\"\"\" x", 0, "\"say \"\"hi\"\"\""},
      {"-- note @p1\nSELECT", 0, "-- note @p1"},
      {"/* a /* b */ c */ d", 0, "/* a /* b */ c */"},
      {"/**/x", 0, "/**/"},
      // Not closed: to the end of the text.
      {"'abc @p1", 0, "'abc @p1"},
      {"[name", 0, "[name"},
      {"/* a /* b */", 0, "/* a /* b */"},
      {"-- last line", 0, "-- last line"},
      // Nothing starts here.
      {"a - b", 2, ""},
      {"a / b", 2, ""},
      {"@p1", 0, ""},
      {"x", 1, ""},
  };
  for (const Case& c : cases) {
    std::size_t end = skipQuotedOrComment(c.sql, c.at);
    // In the first row the literal starts at 7 and has 6 characters, so the end must be 13. An end
    // equal to the start gives the empty stretch.
    EXPECT_EQ(c.sql.substr(c.at, end - c.at), c.skipped) << c.sql;
  }
}

}  // namespace
}  // namespace zarvo::db
