/*
 * Tests percent decoding and encoding. Decoding returns the bytes or refuses the whole text, with
 * the Plus argument deciding what a bare plus sign means. Encoding keeps the characters of a set
 * chosen by the caller and escapes all other bytes; one variant also keeps escapes already present
 * in its input.
 */
#include "base/percent.hpp"

#include <gtest/gtest.h>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace zarvo::base {
namespace {

TEST(DecodePercent, EscapesAndPlus) {
  struct Case {
    std::string_view text;
    Plus plus;
    std::string_view bytes;
  };
  // Plus affects only a literal plus sign: %2B gives "+" in both modes. Characters that do not
  // belong in a URL, such as "|" or a blank, pass through unchanged.
  const Case cases[] = {
      {"", Plus::asSpace, ""},
      {"a+b%2B", Plus::asSpace, "a b+"},
      {"a+b%2B", Plus::asPlus, "a+b+"},
      {"%E0%B8%81%e0%b8%82", Plus::asPlus, "\xE0\xB8\x81\xE0\xB8\x82"},
      {"%00x", Plus::asPlus, std::string_view("\0x", 2)},
      {"a|b^[c] d", Plus::asPlus, "a|b^[c] d"},
      {"\xE0\xB8\x81", Plus::asSpace, "\xE0\xB8\x81"},
  };
  for (const Case& c : cases) {
    auto got = decodePercent(c.text, c.plus);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
}

TEST(DecodePercent, ABadEscapeRefusesTheWholeTextAndIsNamed) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The message quotes the percent sign and at most two bytes after it. In "%%41" the first sign
  // is followed by "%4", so it is refused although a good escape follows.
  const Case cases[] = {
      {"%zz", "invalid URL escape \"%zz\""},   {"ok%41%4", "invalid URL escape \"%4\""},
      {"%", "invalid URL escape \"%\""},       {"%%41", "invalid URL escape \"%%4\""},
      {"a%g0b", "invalid URL escape \"%g0\""}, {"%41%\xff\xff", "invalid URL escape \"%\xff\xff\""},
  };
  for (const Case& c : cases) {
    for (Plus plus : {Plus::asPlus, Plus::asSpace}) {
      auto got = decodePercent(c.text, plus);
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

TEST(EncodePercent, KeepsOnlyTheGivenCharacters) {
  EXPECT_EQ(encodePercent("a b/\xE0\xB8\x81?#%~:@", boost::urls::unreserved_chars),
            "a%20b%2F%E0%B8%81%3F%23%25~%3A%40");
  EXPECT_EQ(encodePercent("a b/x:@!?", boost::urls::pchars + '/'), "a%20b/x:@!%3F");
  EXPECT_EQ(encodePercent(std::string_view("\0\x7f", 2), boost::urls::unreserved_chars), "%00%7F");
  // What is encoded decodes back to the same bytes.
  std::string all;
  // Covers all 256 byte values. Decoding with asSpace loses nothing, because the encoder has
  // turned "+" into %2B.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  auto back = decodePercent(encodePercent(all, boost::urls::unreserved_chars), Plus::asSpace);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(EncodePercent, AppendsAfterWhatIsThereWithBlanksAsPlusWhenAsked) {
  std::string out = "q=";
  // With blanks written as "+", a real plus must become %2B or it would decode to a blank. The
  // call below leaves the argument out and writes %20.
  appendPercentEncoded(out, "a b+c", boost::urls::unreserved_chars, Plus::asSpace);
  EXPECT_EQ(out, "q=a+b%2Bc");
  appendPercentEncoded(out, " x", boost::urls::unreserved_chars);
  EXPECT_EQ(out, "q=a+b%2Bc%20x");
}

TEST(EncodePercent, EscapesAlreadyWrittenAreKept) {
  struct Case {
    std::string_view text, encoded;
  };
  // A percent sign with two hex digits after it is copied in its own letter case, and any other
  // becomes %25. In "a%%41" the first sign is followed by "%4" and is escaped, while the second
  // starts a valid escape.
  const Case cases[] = {
      {"%41 b", "%41%20b"},
      {"100%", "100%25"},
      {"%4", "%254"},
      {"%zz%e0%B8", "%25zz%e0%B8"},
      {"a%%41", "a%25%41"},
      {"%41%42", "%41%42"},
      {"\xE0\xB8\x81%2F", "%E0%B8%81%2F"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    appendPercentEncodedKeepingEscapes(out, c.text, boost::urls::unreserved_chars);
    EXPECT_EQ(out, c.encoded) << c.text;
  }
}

}  // namespace
}  // namespace zarvo::base
