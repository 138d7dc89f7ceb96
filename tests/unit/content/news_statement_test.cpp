/*
 * Checks two pieces of the news edit without a database: the UPDATE statement built from the
 * texts, four optional image slots and a row id, and the reading of such an id from text. The
 * statement tests compare SQL and bound values together, because placeholder numbers and parameter
 * positions must agree: eleven fixed texts, then the filled slots in slot order, then the id.
 */
#include <gtest/gtest.h>

#include <limits>

#include "content/news.hpp"

namespace zarvo::content {
namespace {

// These eleven texts take @p1 to @p11, so the variable part of the statement starts at @p12.
const std::string kFixed =
    "UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_NAME=@p1, PN_DETAIL=@p2, PN_STATUS=@p3, PN_TYPE=@p4, "
    "PN_ALLDETAIL_1=@p5, PN_ALLDETAIL_2=@p6, PN_ALLDETAIL_3=@p7, PN_ALLDETAIL_4=@p8, US_NAMEEDIT=@p9, "
    "PN_DATEEDIT=@p10, PN_TIMEEDIT=@p11";

NewsUpdateTexts texts() {
  return {"ชื่อ", "detail", "PN", "T1", "a1", "a2", "a3", "a4", "somchai", "2025-03-07", "14:05"};
}

TEST(NewsUpdateStatement, SlotCombinations) {
  using Slots = std::array<std::optional<std::string>, 4>;
  struct Case {
    Slots slots;
    std::string tail;
    std::vector<std::string> images;
  };
  const Case cases[] = {
      {{}, " WHERE PN_ID=@p12", {}},
      {{std::nullopt, "n2", std::nullopt, "n4"}, ", PN_IMG_2=@p12, PN_IMG_4=@p13 WHERE PN_ID=@p14", {"n2", "n4"}},
      {{std::nullopt, std::nullopt, "n3", std::nullopt}, ", PN_IMG_3=@p12 WHERE PN_ID=@p13", {"n3"}},
      {{"n1", "n2", "n3", "n4"},
       ", PN_IMG_1=@p12, PN_IMG_2=@p13, PN_IMG_3=@p14, PN_IMG_4=@p15 WHERE PN_ID=@p16",
       {"n1", "n2", "n3", "n4"}},
  };
  for (const auto& c : cases) {
    Statement s = buildNewsUpdate(texts(), c.slots, 42);
    EXPECT_EQ(s.sql, kFixed + c.tail);
    // Eleven texts and the id make 12, and a filled slot adds one: slots 2 and 4 give 14, with the
    // id as @p14. A wrong count ends the test before the loops index into params.
    ASSERT_EQ(s.params.size(), 12 + c.images.size()) << c.tail;
    auto t = texts();
    const std::string fixedValues[] = {t.PN_NAME,        t.PN_DETAIL,      t.PN_STATUS,      t.PN_TYPE,
                                       t.PN_ALLDETAIL_1, t.PN_ALLDETAIL_2, t.PN_ALLDETAIL_3, t.PN_ALLDETAIL_4,
                                       t.US_NAMEEDIT,    t.PN_DATEEDIT,    t.PN_TIMEEDIT};
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(std::get<std::string>(s.params[i]), fixedValues[i]) << i;
    // The vector counts from 0 and placeholders from 1, so the first image, @p12, is params[11].
    for (std::size_t i = 0; i < c.images.size(); ++i) EXPECT_EQ(std::get<std::string>(s.params[11 + i]), c.images[i]);
    EXPECT_EQ(std::get<std::int64_t>(s.params.back()), 42);
  }
}

TEST(NewsUpdateStatement, ValuesNeverEnterTheText) {
  NewsUpdateTexts t = texts();
  t.PN_NAME = "x'; DROP TABLE CONFIG.dbo.NEWQZT_PROMOTION_NEWS; --";
  Statement s = buildNewsUpdate(t, {std::nullopt, "evil', PN_ID=1 --", std::nullopt, std::nullopt}, 1);
  EXPECT_EQ(s.sql, kFixed + ", PN_IMG_2=@p12 WHERE PN_ID=@p13");
}

TEST(NewsId, Parsing) {
  constexpr auto maxId = std::numeric_limits<std::int64_t>::max();
  constexpr auto minId = std::numeric_limits<std::int64_t>::min();
  // Text that is not wholly an optional sign and ASCII digits gives 0 instead of being read in
  // part. Numbers outside the 64-bit range stop at the nearer limit.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"007", 7},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 42", 0},
      {"42 ", 0},
      {"4.2", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"๔๒", 0},  // Thai digits are not decimal digits here
      {"9223372036854775807", maxId},
      {"9223372036854775808", maxId},
      {"99999999999999999999999", maxId},
      {"-9223372036854775808", minId},
      {"-9223372036854775809", minId},
      {"-99999999999999999999999", minId},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(parseNewsId(text), id) << '"' << text << '"';
}

}  // namespace
}  // namespace zarvo::content
