/*
 * Pins down how database cells convert to text, required text, int32, number and date, and how
 * dates are written as RFC 3339 text. One table of cells carries the expected outcome for each
 * conversion, and the parameterized tests run each row through one reader apiece. Separate tests
 * cover the wording of failure messages and the date formats. A new kind of cell needs one more
 * table row with a name that is unique within the table.
 */
#include "db/kinds.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace zarvo::db {
namespace {

// The last two fields are nanoseconds and the offset from UTC in minutes; no offset is written as
// "Z".
const DateTime kDate{2025, 3, 7, 14, 5, 9, 0, std::nullopt};

// One row per kind of cell; the expected outcome of each kind beside it. An unset
// optional means "the kind fails on this cell".
struct KindCase {
  const char* name;
  Cell cell;
  // Set in all rows, as text is the one reading that accepts any cell here; the Text test
  // dereferences it without a check.
  std::optional<std::string> text;
  std::optional<std::int32_t> int32;
  std::optional<double> number;
  // True for null as well: reading null as a date succeeds but yields an empty optional.
  bool isDate;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const KindCase& k, std::ostream* os) { *os << k.name; }

// Null reads as "", 0 and 0.0. Int32 accepts integer cells in range and nothing else, so 3.0 and
// the text "12" are refused although both work as numbers. Text counts as a number only when the
// whole of it is plain decimal: " 12", "12abc", "0x10" and "nan" fail. The smallest int32 is
// written -2147483647 - 1 because 2147483648 does not fit an int before the minus applies.
const KindCase kCases[] = {
    {"null", Cell{}, "", 0, 0.0, true},
    {"int", Cell{std::int64_t{42}}, "42", 42, 42.0, false},
    {"negative int", Cell{std::int64_t{-7}}, "-7", -7, -7.0, false},
    {"int32 max", Cell{std::int64_t{2147483647}}, "2147483647", 2147483647, 2147483647.0, false},
    {"int32 min", Cell{std::int64_t{-2147483648LL}}, "-2147483648", -2147483647 - 1, -2147483648.0, false},
    {"int above int32", Cell{std::int64_t{3000000000LL}}, "3000000000", std::nullopt, 3000000000.0, false},
    {"int below int32", Cell{std::int64_t{-2147483649LL}}, "-2147483649", std::nullopt, -2147483649.0, false},
    {"double", Cell{45900.5}, "45900.5", std::nullopt, 45900.5, false},
    {"whole double", Cell{3.0}, "3", std::nullopt, 3.0, false},
    {"tenth", Cell{0.1}, "0.1", std::nullopt, 0.1, false},
    {"decimal", Cell{Decimal{"45900.00"}}, "45900.00", std::nullopt, 45900.0, false},
    {"negative decimal", Cell{Decimal{"-12.50"}}, "-12.50", std::nullopt, -12.5, false},
    {"text", Cell{std::string("ฮอนด้า")}, "ฮอนด้า", std::nullopt, std::nullopt, false},
    {"numeric text", Cell{std::string("45900.00")}, "45900.00", std::nullopt, 45900.0, false},
    {"integer text", Cell{std::string("12")}, "12", std::nullopt, 12.0, false},
    {"exponent text", Cell{std::string("1.5e3")}, "1.5e3", std::nullopt, 1500.0, false},
    {"signed text", Cell{std::string("+5")}, "+5", std::nullopt, 5.0, false},
    {"empty text", Cell{std::string()}, "", std::nullopt, std::nullopt, false},
    {"text with blank", Cell{std::string(" 12")}, " 12", std::nullopt, std::nullopt, false},
    {"half numeric text", Cell{std::string("12abc")}, "12abc", std::nullopt, std::nullopt, false},
    {"hex text", Cell{std::string("0x10")}, "0x10", std::nullopt, std::nullopt, false},
    {"nan text", Cell{std::string("nan")}, "nan", std::nullopt, std::nullopt, false},
    {"date", Cell{kDate}, "2025-03-07T14:05:09Z", std::nullopt, std::nullopt, true},
};

class KindTable : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindTable, Text) {
  const auto& k = GetParam();
  auto r = readText(k.cell);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, *k.text);
}

TEST_P(KindTable, RequiredText) {
  const auto& k = GetParam();
  auto r = readRequiredText(k.cell);
  // Null is the one cell where this reader differs from readText; empty text is a value and
  // passes.
  if (std::holds_alternative<std::monostate>(k.cell)) {
    EXPECT_FALSE(r.has_value());
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, *k.text);
  }
}

TEST_P(KindTable, Int32) {
  const auto& k = GetParam();
  auto r = readInt32(k.cell);
  if (k.int32) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, *k.int32);
  } else {
    // The streamed *r is evaluated only if the assertion fails, which is when r holds a value.
    ASSERT_FALSE(r.has_value()) << "read " << *r;
    EXPECT_NE(r.error().message.find("to int32"), std::string::npos) << r.error().message;
  }
}

TEST_P(KindTable, Number) {
  const auto& k = GetParam();
  auto r = readNumber(k.cell);
  if (k.number) {
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_DOUBLE_EQ(*r, *k.number);
  } else {
    EXPECT_FALSE(r.has_value()) << "read " << *r;
  }
}

TEST_P(KindTable, DateAndTime) {
  const auto& k = GetParam();
  auto r = readDateTime(k.cell);
  if (!k.isDate) {
    EXPECT_FALSE(r.has_value());
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Success with an empty optional tells "no date" apart from a failed conversion.
  if (std::holds_alternative<std::monostate>(k.cell))
    EXPECT_FALSE(r->has_value());
  else
    EXPECT_EQ(*r, std::get<DateTime>(k.cell));
}

// Test names may hold only letters, digits and underscores, so "int32 max" becomes int32_max.
// Names that differ just in punctuation would collide. The cast in the loop matters because
// isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Cells, KindTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

TEST(Kinds, Int32OutOfRangeMessageNamesTheValue) {
  auto r = readInt32(Cell{std::int64_t{3000000000LL}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "converting column value 3000000000 to int32: value out of range");
}

TEST(Kinds, FailureMessagesNameTheValue) {
  auto i = readInt32(Cell{std::string("abc")});
  ASSERT_FALSE(i.has_value());
  // Text values appear in quotes in the message, unlike the bare number in the test above.
  EXPECT_NE(i.error().message.find("\"abc\""), std::string::npos) << i.error().message;
  auto d = readDateTime(Cell{std::string("2025-03-07")});
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message.find("\"2025-03-07\""), std::string::npos) << d.error().message;
  EXPECT_FALSE(readRequiredText(Cell{}).error().message.empty());
}

TEST(Kinds, LongTextInMessageIsCutAtCharacterBoundary) {
  std::string thai;
  for (int i = 0; i < 30; ++i) thai += "ก";  // 3 bytes each
  // The text is 30 * 3 = 90 bytes, long enough to be shortened in the message.
  auto r = readNumber(Cell{thai});
  ASSERT_FALSE(r.has_value());
  const auto& m = r.error().message;
  // 13 whole characters (39 bytes) and the ellipsis; never a broken UTF-8 sequence.
  EXPECT_NE(m.find("\"" + thai.substr(0, 39) + "...\""), std::string::npos) << m;
}

TEST(Rfc3339, Forms) {
  struct Case {
    DateTime d;
    const char* want;
  } cases[] = {
      {{2025, 3, 7, 14, 5, 9, 0, std::nullopt}, "2025-03-07T14:05:09Z"},
      {{2025, 3, 7, 14, 5, 9, 500000000, std::nullopt}, "2025-03-07T14:05:09.5Z"},
      {{2025, 3, 7, 14, 5, 9, 123456789, std::nullopt}, "2025-03-07T14:05:09.123456789Z"},
      {{2025, 3, 7, 14, 5, 9, 1000, std::nullopt}, "2025-03-07T14:05:09.000001Z"},
      {{1, 1, 1, 9, 30, 0, 0, std::nullopt}, "0001-01-01T09:30:00Z"},
      {{2025, 3, 7, 14, 5, 9, 0, 420}, "2025-03-07T14:05:09+07:00"},
      {{2025, 3, 7, 14, 5, 9, 0, -330}, "2025-03-07T14:05:09-05:30"},
      {{2025, 3, 7, 14, 5, 9, 0, 0}, "2025-03-07T14:05:09Z"},
  };
  // Trailing zeros of the fraction are dropped: 500000000 ns gives .5 and 1000 ns gives .000001.
  // Offsets are in minutes, so 420 is +07:00 and -330 is -05:30, while 0 gives Z. The year is
  // padded to four digits.
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.d), c.want);
}

}  // namespace
}  // namespace zarvo::db
