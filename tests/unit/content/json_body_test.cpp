/*
 * Follows a request body from bytes to a typed record. firstJsonValue takes one JSON value from
 * text or from a reader and ignores what comes after it; the decode functions then match keys
 * without regard to case and refuse values of the wrong type. Two helpers join these steps so that
 * the tables can pair a body with its result. The reading tests use bodies that come in pieces,
 * break off or never end, with a new reader for each, because reading uses it up.
 */
#include "content/json_body.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "http/recorder.hpp"

namespace zarvo::content {
namespace {

// A body that is not JSON and one that does not fit the record both come back as nullopt, so the
// table says whether a body is usable, not which step refused it.
std::optional<PromotionStatusRequest> status(std::string_view body) {
  auto v = firstJsonValue(body);
  if (!v) return std::nullopt;
  auto r = decodeStatusRequest(*v);
  if (!r) return std::nullopt;
  return *r;
}

// Does the same for the delete record. The list and the single id are returned side by side;
// choosing between them is left to the handler.
std::optional<PromotionDeleteRequest> deletion(std::string_view body) {
  auto v = firstJsonValue(body);
  if (!v) return std::nullopt;
  auto r = decodeDeleteRequest(*v);
  if (!r) return std::nullopt;
  return *r;
}

TEST(StatusBody, Table) {
  struct Case {
    std::string body;
    bool readable;
    std::int64_t id;
    std::string status;
  };
  // Missing and null values leave the defaults, 0 and an empty string. An id must be written as an
  // integer: 1.0 and 1e2 are refused although their values are whole. Both ends of the 64-bit
  // range are accepted, and one step beyond either is not.
  const Case cases[] = {
      {R"({"id":12,"status":"C"})", true, 12, "C"},
      {R"({"ID":12,"STATUS":"O"})", true, 12, "O"},
      {R"({"Id":-3,"Status":"o"})", true, -3, "o"},
      {R"({"status":"O"})", true, 0, "O"},
      {R"({})", true, 0, ""},
      {"null", true, 0, ""},
      {"  null  trailing garbage", true, 0, ""},
      {R"({"id":5,"status":"C"} {"id":6} ]]] not json)", true, 5, "C"},
      {R"({"id":null,"status":null})", true, 0, ""},
      {R"({"id":1,"extra":[1,{"a":"b"}],"status":"C"})", true, 1, "C"},
      {R"({"id":9223372036854775807})", true, 9223372036854775807, ""},
      {R"({"id":-9223372036854775808})", true, std::numeric_limits<std::int64_t>::min(), ""},
      {R"({"id":-0})", true, 0, ""},
      {R"({"id":1,"id":2})", true, 2, ""},  // the later key wins
      {R"({"id":1,"ID":2})", true, 2, ""},
      {"{\"\xc5\xbftatus\":\"C\"}", true, 0, "C"},  // U+017F folds to s
      // unreadable
      {"", false, 0, ""},
      {"   ", false, 0, ""},
      {R"({"id":"12","status":"C"})", false, 0, ""},  // quoted id
      {R"({"id":1.5})", false, 0, ""},
      {R"({"id":1.0})", false, 0, ""},
      {R"({"id":1e2})", false, 0, ""},
      {R"({"id":0E400})", false, 0, ""},  // the parser reads NaN
      {R"({"id":1E400})", false, 0, ""},  // and infinity
      {R"({"id":9223372036854775808})", false, 0, ""},
      {R"({"id":-9223372036854775809})", false, 0, ""},
      {R"({"id":[1]})", false, 0, ""},
      {R"({"id":true})", false, 0, ""},
      {R"({"status":1})", false, 0, ""},
      {R"({"status":["C"]})", false, 0, ""},
      {R"([{"id":1}])", false, 0, ""},
      {R"("text")", false, 0, ""},
      {"12", false, 0, ""},
      {"true", false, 0, ""},
      {R"({"id":1,)", false, 0, ""},
      {R"({"id":1)", false, 0, ""},
      {"nul", false, 0, ""},
      {"{'id':1}", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = status(c.body);
    // ASSERT stops the test here, because the lines below would otherwise use a result that is not
    // there. For unreadable bodies the id and status in the table are not compared.
    ASSERT_EQ(r.has_value(), c.readable) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->ID, c.id) << c.body;
    EXPECT_EQ(r->Status, c.status) << c.body;
  }
}

TEST(DeleteBody, Table) {
  using Ids = std::vector<std::int64_t>;
  struct Case {
    std::string body;
    bool readable;
    Ids ids;
    std::int64_t id;
  };
  // A null inside the list becomes 0 and keeps its place, so [1,null,3] gives three entries, and
  // repeated ids stay repeated. 18446744073709551615 is above the signed 64-bit range, which makes
  // the whole body unreadable.
  const Case cases[] = {
      {R"({"ids":[3,5,8]})", true, {3, 5, 8}, 0},
      {R"({"Ids":[3,5]})", true, {3, 5}, 0},
      {R"({"IDS":[4]})", true, {4}, 0},
      {R"({"ID":7})", true, {}, 7},
      {R"({"ids":[1,2],"id":9})", true, {1, 2}, 9},
      {R"({"ids":[],"id":0})", true, {}, 0},
      {R"({"ids":null})", true, {}, 0},
      {R"({"ids":[1],"IDS":null})", true, {}, 0},  // null clears a list given before
      {R"({"ids":[1,null,3]})", true, {1, 0, 3}, 0},
      {R"({"ids":[2,2]})", true, {2, 2}, 0},
      {"null", true, {}, 0},
      {"{}", true, {}, 0},
      {R"({"ids":[3]}xyz)", true, {3}, 0},
      {"", false, {}, 0},
      {R"({"ids":5})", false, {}, 0},   // a number where a list belongs
      {R"({"id":[5]})", false, {}, 0},  // a list where a number belongs
      {R"({"ids":["5"]})", false, {}, 0},
      {R"({"ids":[1.5]})", false, {}, 0},
      {R"({"ids":[18446744073709551615]})", false, {}, 0},
      {R"({"ids":{"a":1}})", false, {}, 0},
      {R"([3,5,8])", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = deletion(c.body);
    ASSERT_EQ(r.has_value(), c.readable) << c.body;
    if (!r) continue;
    EXPECT_EQ(r->IDs, c.ids) << c.body;
    EXPECT_EQ(r->ID, c.id) << c.body;
  }
}

// A record with two keys that differ only in case: an exact match decides.
TEST(JsonObjectDecoding, ExactMatchPreferred) {
  struct Seen {
    std::string lower, upper;
  };
  // The fields write into seen by reference, so they are built anew for each body and used only
  // while seen is alive.
  auto decode = [](std::string_view body) {
    Seen seen;
    // The order of the fields matters when no key matches exactly: "Name" fits both after folding,
    // and the first entry takes it.
    const JsonField fields[] = {
        {"name",
         [&](const boost::json::value& v) -> base::Result<void> {
           seen.lower = v.as_string().c_str();
           return {};
         },
         {}},
        {"NAME",
         [&](const boost::json::value& v) -> base::Result<void> {
           seen.upper = v.as_string().c_str();
           return {};
         },
         {}},
    };
    auto value = firstJsonValue(body);
    EXPECT_TRUE(value);
    EXPECT_TRUE(decodeJsonObject(*value, fields));
    return seen;
  };
  // The keys arrive in the opposite order to the fields, so matching by position or by folding
  // alone would put the values in the wrong place.
  Seen a = decode(R"({"NAME":"u","name":"l"})");
  EXPECT_EQ(a.lower, "l");
  EXPECT_EQ(a.upper, "u");
  Seen b = decode(R"({"Name":"first"})");  // no exact match: the first field that folds equal
  EXPECT_EQ(b.lower, "first");
  EXPECT_EQ(b.upper, "");
}

// Delivers the body in small pieces and fails once read past `failAfter` bytes.
class ChunkedReader : public http::BodyReader {
 public:
  ChunkedReader(std::string data, std::size_t chunk, std::size_t failAfter)
      : data_(std::move(data)), chunk_(chunk), failAfter_(failAfter) {}
  base::Result<std::size_t> read(std::span<char> buffer) override {
    // The check comes before the copy, so a read that starts below the mark is delivered whole.
    // With pieces of 4 and a mark of 6, positions 0 and 4 succeed and the read at 8 fails.
    if (pos_ >= failAfter_) return base::fail("connection reset");
    // The smallest of the three wins: room in the buffer, piece size and bytes left. At the end of
    // the data this is 0, which tells the caller that the body is over.
    std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_, failAfter_, pos_ = 0;
};

TEST(JsonBodyReading, StopsAfterFirstValue) {
  std::string body = R"({"ids": [1, 2, 3], "id": 4})";
  // The value is 27 bytes long, exactly nine pieces of 3. The reader fails from byte 30 on, so
  // reading through the x's to the end would give an error instead of the value.
  ChunkedReader reader(body + std::string(100000, 'x'), 3, body.size() + 3);
  auto v = firstJsonValue(reader);
  ASSERT_TRUE(v) << v.error().message;
  auto r = decodeDeleteRequest(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IDs, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_LE(reader.consumed(), body.size() + 3);
}

TEST(JsonBodyReading, TopLevelNumberCompletesAtEnd) {
  // A number has no closing sign: after "17" another digit could follow, so only the end of the
  // body completes it. It is valid JSON, yet the decoder refuses it because it is not an object.
  http::StringBodyReader reader("17");
  auto v = firstJsonValue(reader);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->is_int64());
  EXPECT_FALSE(decodeStatusRequest(*v));
}

TEST(JsonBodyReading, Failures) {
  // This reader breaks with an error in the middle of the value. The reader named cut holds the
  // same text but ends normally, and the unfinished list must be refused there too.
  ChunkedReader broken(R"({"ids":[1,2)", 4, 6);
  EXPECT_FALSE(firstJsonValue(broken));
  http::StringBodyReader empty("");
  EXPECT_FALSE(firstJsonValue(empty));
  http::StringBodyReader cut(R"({"ids":[1,2)");
  EXPECT_FALSE(firstJsonValue(cut));
  // A value that never ends is refused at the limit, not read for ever.
  http::StringBodyReader endless("[" + std::string(5000, ' '));
  auto r = firstJsonValue(endless, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "request body too large");
}

TEST(JsonKeyFolding, Letters) {
  EXPECT_EQ(foldJsonKey("IDs"), "ids");
  // The literal is split because e is a hex digit: written together, \xaa and the e would be read
  // as one longer escape.
  EXPECT_EQ(foldJsonKey("\xe2\x84\xaa"
                        "ey"),
            "key");  // Kelvin sign
  // Letters without upper and lower case come back unchanged, byte for byte.
  EXPECT_EQ(foldJsonKey("สถานะ"), "สถานะ");
}

}  // namespace
}  // namespace zarvo::content
