/*
 * Comma-separated header fields are split into one list across all fields, keeping order and
 * letter case, while the lookup of a single token ignores case.
 */
#include "http/token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::http {
namespace {

using Fields = std::vector<std::string_view>;

TEST(TokenList, TokensOfEveryFieldInOrder) {
  struct Case {
    Fields fields;
    // No value means malformed input, and one bad element spoils the whole list: "chunked, @" does
    // not yield "chunked". Empty elements are merely skipped.
    std::optional<Fields> tokens;
  };
  const Case cases[] = {
      {{"chunked"}, Fields{"chunked"}},
      {{"gzip, chunked"}, Fields{"gzip", "chunked"}},
      {{"gzip", "Chunked"}, Fields{"gzip", "Chunked"}},
      {{" a ,, b ,"}, Fields{"a", "b"}},
      {{}, Fields{}},
      {{""}, Fields{}},
      {{"chunked, @"}, std::nullopt},
      {{"chunked;x=1"}, std::nullopt},
      {{"a b"}, std::nullopt},
      {{"ok", "\"quoted\""}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto f : c.fields) shown += "[" + std::string(f) + "]";
    EXPECT_EQ(tokenList(c.fields), c.tokens) << shown;
  }
}

TEST(TokenList, HasTokenInAnyCase) {
  EXPECT_TRUE(hasToken({"keep-alive, Close"}, "close"));
  EXPECT_TRUE(hasToken({"keep-alive", "close"}, "CLOSE"));
  // Whole tokens are compared, not prefixes.
  EXPECT_FALSE(hasToken({"keep-alive, closed"}, "close"));
  EXPECT_FALSE(hasToken({}, "close"));
}

}  // namespace
}  // namespace zarvo::http
