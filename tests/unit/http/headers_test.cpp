#include "http/headers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace zarvo::http {
namespace {

// The one reading of Content-Length that the body reader, the form parser and the reply
// writer share.
TEST(ContentLength, DigitsOnlyWithinNineteen) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  for (auto [text, value] : {
           Case{"0", 0},
           Case{"1234", 1234},
           Case{" \t42 ", 42},                                   // optional white space around
           Case{"9999999999999999999", 9999999999999999999ull},  // 19 digits: the largest taken
           Case{"00000000000000000001", std::nullopt},           // 20 digits, even with leading zeros
           Case{"18446744073709551616", std::nullopt},           // beyond 64 bits
           Case{"", std::nullopt},
           Case{"-1", std::nullopt},
           Case{"+1", std::nullopt},
           Case{"1 2", std::nullopt},
           Case{"12,12", std::nullopt},  // two fields folded into one
           Case{"0x10", std::nullopt},
       }) {
    EXPECT_EQ(parseContentLength(text), value) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace zarvo::http
