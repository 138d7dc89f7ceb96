// Execution: data access, built-in functions, registered functions, template calls,
// streaming of the output and execution errors.
#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"

namespace zarvo::tmpl::exectest {

// Member names are the field names that templates use, so renaming one breaks templates such as
// {{.Name}} at run time, not at compile time.
struct Product {
  std::string Name;
  std::int64_t Stock;
  double Price;
  std::vector<std::string> Colors;
  std::optional<std::string> Note;
};
// The order of this list is the order in which a record prints its fields, and the tests below
// compare it.
BOOST_DESCRIBE_STRUCT(Product, (), (Name, Stock, Price, Colors, Note))

namespace {

using testing::isError;
using testing::render;

// Data for most tests here. The second product gathers the edge cases: markup in the name, no
// stock, a fractional price, no colours, but a note. The Stock map is written out of order so that
// sorting by key shows.
Value shop() {
  std::vector<Product> products{{"Wave 110i", 12, 45900.0, {"red", "black"}, std::nullopt},
                                {"Click <160>", 0, 79900.5, {}, std::string("new")}};
  std::map<std::string, Value> m{{"Products", toValue(products)},
                                 {"Stock", toValue(std::map<std::string, int>{{"b", 2}, {"a", 1}, {"c", 3}})},
                                 {"Empty", Value("")},
                                 {"Zero", Value(0)}};
  return toValue(m);
}

TEST(Data, RecordsKeepFieldOrderAndNames) {
  // A price of 45900.0 prints without a fraction. The missing note of the first product prints as
  // nothing when it is the action's own value, but as <nil> when the whole record is printed, as
  // in the next check.
  EXPECT_EQ(render("{{range .Products}}{{.Name}}:{{.Stock}}:{{.Price}}:{{len .Colors}}:{{.Note}};{{end}}", shop()),
            "Wave 110i:12:45900:2:;Click &lt;160&gt;:0:79900.5:0:new;");
  EXPECT_EQ(render("{{index .Products 0}}", shop()), "{Wave 110i 12 45900 [red black] &lt;nil&gt;}");
}

TEST(Data, MapsRangeInKeyOrderAndMissingKeysAreEmpty) {
  EXPECT_EQ(render("{{range $k, $v := .Stock}}{{$k}}={{$v}} {{end}}", shop()), "a=1 b=2 c=3 ");
  // An absent map key gives null, and a field of null is null again, so a chain of missing names
  // prints nothing instead of failing. Records and scalars are stricter, as the next two tests
  // show.
  EXPECT_EQ(render("[{{.Nope}}][{{.Nope.Deeper}}][{{index .Stock \"zz\"}}]", shop()), "[][][]");
  EXPECT_EQ(render("{{if .Nope}}yes{{else}}no{{end}}", shop()), "no");
}

TEST(Data, MissingRecordFieldIsAnError) {
  // Column 25 is the dot of .Nmae, counted from 1 in the template text. On failure render returns
  // the error alone, which is why "ok " is not in the result.
  auto out = render("ok {{range .Products}}{{.Nmae}}{{end}}", shop());
  EXPECT_EQ(out, "ERROR: template: t:1:25: executing \"t\" at <.Nmae>: can't evaluate field Nmae in type record");
}

TEST(Data, FieldOfAScalarIsAnError) {
  auto out = render("{{.Zero.X}}", shop());
  EXPECT_EQ(out, "ERROR: template: t:1:3: executing \"t\" at <.Zero.X>: can't evaluate field X in type int");
}

// Emptiness decides for text, lists and maps, zero for numbers. A record is true even without
// fields, a list is true if its one element is null, and the text "0" is true because it is not
// empty. Each row is checked through {{if}} and through truthy(), which must agree.
TEST(Data, Truthiness) {
  struct T {
    Value v;
    bool truth;
  };
  std::vector<T> table{{Value(), false},
                       {Value(false), false},
                       {Value(0), false},
                       {Value(0.0), false},
                       {Value(""), false},
                       {Value(Value::List{}), false},
                       {Value(Value::Map{}), false},
                       {Value(true), true},
                       {Value(-1), true},
                       {Value(0.5), true},
                       {Value("0"), true},
                       {Value(Value::List{Value()}), true},
                       {Value(Record()), true},
                       {Value(TrustedHtml{""}), false}};
  for (const auto& t : table) {
    EXPECT_EQ(render("{{if .}}T{{else}}F{{end}}", t.v), t.truth ? "T" : "F") << t.v.toText();
    EXPECT_EQ(t.v.truthy(), t.truth);
  }
}

TEST(Data, RangeOverTextOrRecordIsAnError) {
  EXPECT_EQ(render("{{range .}}x{{end}}", Value("abc")),
            "ERROR: template: t:1:9: executing \"t\" at <.>: range can't iterate over a string");
  // Ranging over the integer itself is allowed; the error is about the second variable, as
  // counting yields just one value per pass.
  EXPECT_EQ(
      render("{{range $i, $v := 3}}x{{end}}", Value()),
      "ERROR: template: t:1:9: executing \"t\" at <$i, $v := 3>: can't use two variables to range over an integer");
}

TEST(Data, RangeBodyCannotFreeWhatItIterates) {
  // Assigning the ranged variable inside the loop keeps the loop on the old list.
  EXPECT_EQ(render("{{$l := .}}{{range $l}}{{$l = 0}}{{.}}{{end}}{{$l}}", Value(Value::List{Value("a"), Value("b")})),
            "ab0");
}

// The template runs with shop() as its dot, and want is the HTML-escaped output, so a quote made
// by a function appears as &#34;.
struct Call {
  const char* name;
  std::string tmpl;
  std::string want;
};

void PrintTo(const Call& c, std::ostream* os) { testing::printCase(os, c.name, c.tmpl); }

class Builtins : public ::testing::TestWithParam<Call> {};

TEST_P(Builtins, Compute) { EXPECT_EQ(render(GetParam().tmpl, shop()), GetParam().want) << GetParam().tmpl; }

INSTANTIATE_TEST_SUITE_P(
    Functions, Builtins,
    ::testing::Values(
        Call{"AndOr", "{{and 1 \"x\" 2}}|{{and 1 0 2}}|{{or 0 \"\" 3}}|{{or 0 \"\"}}", "2|0|3|"},
        // and/or stop at the deciding value: the failing index is never evaluated.
        Call{"AndOrStopAtTheDecidingValue", "{{and .Zero (index .Products 9)}}{{or 1 (index .Products 9)}}", "01"},
        Call{"Not", "{{not 0}} {{not \"x\"}} {{not .Nope}}", "true false true"},
        Call{"Len", "{{len .Products}} {{len .Stock}} {{len \"ไทย\"}}", "2 3 9"},
        Call{"IndexThenPrint", "{{index .Products 1 | print}}", "{Click &lt;160&gt; 0 79900.5 [] new}"},
        Call{"IndexMapTextAndNested",
             "{{index .Stock \"b\"}} {{index \"abc\" 1}} {{index (index .Products 0).Colors 1}}", "2 98 black"},
        Call{"Slice", "{{slice \"abcdef\" 1 3}} {{slice \"abc\" 1}} {{slice (index .Products 0).Colors 1}}",
             "bc bc [black]"},
        Call{"EqWithSeveralArguments",
             "{{eq 1 1}} {{eq 1 2 3 1}} {{eq \"a\" \"b\"}} {{eq 2 2.0}} {{eq .Nope nil}} {{eq .Zero nil}}",
             "true true false true true false"},
        Call{"Orderings", "{{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt 1.5 2}} {{ge \"b\" \"a\"}} {{lt -1 0.5}}",
             "true true true false true true"},
        Call{"LtAtTheInt64Limit", "{{lt 9223372036854775807 9223372036854775806}}", "false"},
        Call{"PrintAndPrintln", "{{print 1 2 \"a\" \"b\" 3 .Nope}}|{{println 1 \"a\"}}", "1 2ab3 &lt;nil&gt;|1 a\n"},
        Call{"Html", "{{html \"<a href='x'>\"}}", "&lt;a href=&#39;x&#39;&gt;"},
        Call{"Js", "{{js \"it's </script>\"}}", "it\\u0027s \\u003c\\/script\\u003e"},
        Call{"Urlquery", "{{urlquery \"a b&c=d/ก\"}}", "a+b%26c%3Dd%2F%E0%B8%81"},
        Call{"PrintfText", "{{printf \"%s|%5s|%-5s|%.2s|%q\" \"ab\" \"ab\" \"ab\" \"กขค\" \"a\\\"b\"}}",
             "ab|   ab|ab   |กข|&#34;a\\&#34;b&#34;"},
        Call{"PrintfIntegers",
             "{{printf \"%d|%5d|%-5d|%05d|%+d|%x|%X|%o|%b|%c|%U\" 42 42 42 42 42 255 255 8 5 3585 3585}}",
             "42|   42|42   |00042|+42|ff|FF|10|101|ก|U+0E01"},
        Call{"PrintfFloatsAndValues",
             "{{printf \"%.2f|%8.3f|%e|%g|%v|%v|%t|%v\" 3.14159 2.5 1234.5 0.000012 1.5 7 true .Nope}}",
             "3.14|   2.500|1.234500e+03|1.2e-05|1.5|7|true|&lt;nil&gt;"},
        Call{"PrintfMismatches",
             "{{printf \"%d %s\" \"x\"}}|{{printf \"%d\" 1 2}}|{{printf \"%!\"}}|{{printf \"100%%\"}}",
             "%!d(string=x) %!s(MISSING)|1%!(EXTRA int=2)|%!!(MISSING)|100%"},
        Call{"PrintfStarWidths", "{{printf \"%*d|%-*d|\" 4 7 3 8}}", "   7|8  |"},
        Call{"PrintfTypes", "{{printf \"%T %T %T\" 1 \"a\" .Products}}", "int string list"}),
    [](const ::testing::TestParamInfo<Call>& info) { return std::string(info.param.name); });

struct Failure {
  const char* name;
  std::string tmpl;
  std::string error;
};

void PrintTo(const Failure& c, std::ostream* os) { testing::printCase(os, c.name, c.tmpl); }

class BuiltinErrors : public ::testing::TestWithParam<Failure> {};

// A parse error would also come back as error text, so the search for "executing" makes sure that
// the template was parsed and failed while running.
TEST_P(BuiltinErrors, AreExecutionErrors) {
  auto out = render(GetParam().tmpl, shop());
  ASSERT_TRUE(isError(out)) << GetParam().tmpl << " gave " << out;
  EXPECT_NE(out.find(GetParam().error), std::string::npos) << out;
  EXPECT_NE(out.find("executing \"t\" at <"), std::string::npos) << out;
}

// Null is treated more strictly by index than by field access: .Nope.Deeper is empty, but {{index
// .Nope 1}} fails. A number compares with a number but not with text, and lists do not compare at
// all. A plain field such as .Zero takes no argument, whether written after it or piped in.
INSTANTIATE_TEST_SUITE_P(
    Functions, BuiltinErrors,
    ::testing::Values(Failure{"IndexOutOfRange", "{{index .Products 5}}", "index out of range: 5"},
                      Failure{"IndexListWithText", "{{index .Products \"a\"}}", "cannot index with a string"},
                      Failure{"IndexMapWithInt", "{{index .Stock 1}}", "cannot index a map with a int"},
                      Failure{"IndexOfNull", "{{index .Nope 1}}", "index of untyped nil"},
                      Failure{"SliceBoundsReversed", "{{slice \"abc\" 2 1}}", "index out of range: [2:1] of length 3"},
                      Failure{"LenOfInt", "{{len 3}}", "len of type int"},
                      Failure{"NotWithTwoArguments", "{{not 1 2}}", "wrong number of args for not: want 1 got 2"},
                      Failure{"EqWithOneArgument", "{{eq 1}}", "missing argument for comparison"},
                      Failure{"EqIntAndText", "{{eq 1 \"1\"}}", "incompatible types for comparison: int and string"},
                      Failure{"EqOfLists", "{{eq .Products .Products}}", "non-comparable type list"},
                      Failure{"LtOfBools", "{{lt true false}}", "invalid type for comparison: bool"},
                      Failure{"LtIntAndText", "{{lt 1 \"a\"}}", "incompatible types for comparison"},
                      Failure{"PrintfFormatNotText", "{{printf 3}}", "the format is a int, not a string"},
                      Failure{"AndWithoutArguments", "{{and}}", "wrong number of args for and"},
                      Failure{"NilAsCommand", "{{nil}}", "nil is not a command"},
                      Failure{"ArgumentToField", "{{.Zero 1}}", "can't give argument to non-function"},
                      Failure{"PipedIntoField", "{{1 | .Zero}}", "can't give argument to non-function"}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// Functions must be in the set before a template that uses them is parsed, so this returns a set
// that has them registered and no template yet.
TemplateSet withSiteFunctions() {
  TemplateSet set("t");
  // Signed overflow is undefined in C++, so the sum is made on unsigned values, where it wraps:
  // 9223372036854775807 + 1 gives -9223372036854775808.
  set.addFunction("add", [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  });
  set.addFunction("formatNumber", [](double x) { return fmt::format("{:.2f}", x); });
  set.addFunction("shout", [](std::string s, bool loud) { return loud ? s + "!" : s; });
  set.addFunction("kind", [](Value v) { return std::string(kindName(v.kind())); });
  // An exception must not escape from execute; it becomes an error that quotes its text.
  set.addFunction("throws", [](std::int64_t) -> std::int64_t { throw std::runtime_error("boom"); });
  // A function can also fail without throwing, by returning a failed Result, whose message ends up
  // in the execution error.
  set.addFunction("checked", [](std::int64_t n) -> base::Result<std::int64_t> {
    if (n < 0) return base::fail("negative input");
    return n * 2;
  });
  return set;
}

// A whole number is accepted where a double is wanted, so formatNumber 1 gives 1.00. A piped value
// becomes the last argument: "3 | add 4" calls add(4, 3).
TEST(RegisteredFunctions, ConvertArgumentsToTheirTypes) {
  TemplateSet set = withSiteFunctions();
  EXPECT_EQ(
      render("{{add 2 3}} {{add -1 1}} {{add 9223372036854775807 1}} {{add (add 1 2) 3}} {{3 | add 4}}", Value(), &set),
      "5 0 -9223372036854775808 6 7");
  TemplateSet set2 = withSiteFunctions();
  EXPECT_EQ(render("{{formatNumber 1}} {{formatNumber .}} {{shout \"hi\" true}} {{kind nil}} {{checked 4}}", Value(2.5),
                   &set2),
            "1.00 2.50 hi! nil 8");
}

// Conversion goes no further than int to float: 1.5 is not cut to 1, "12" is not read as a number,
// nil is not taken as 0 and 1 is not taken as true.
TEST(RegisteredFunctions, WrongKindsAndCountsAreExecutionErrors) {
  struct T {
    std::string tmpl;
    std::string error;
  };
  std::vector<T> table{
      {"{{add 1 \"2\"}}", "error calling add: argument 2: expected int, got string"},
      {"{{add 1.5 2}}", "error calling add: argument 1: expected int, got float"},
      {"{{add 1}}", "error calling add: wrong number of args: want 2 got 1"},
      {"{{add 1 2 3}}", "error calling add: wrong number of args: want 2 got 3"},
      {"{{formatNumber \"12\"}}", "error calling formatNumber: argument 1: expected float, got string"},
      {"{{formatNumber nil}}", "error calling formatNumber: argument 1: expected float, got nil"},
      {"{{formatNumber}}", "error calling formatNumber: wrong number of args: want 1 got 0"},
      {"{{shout \"a\" 1}}", "error calling shout: argument 2: expected bool, got int"},
      {"{{checked -1}}", "error calling checked: negative input"},
      {"{{throws 1}}", "error calling throws: boom"},
  };
  for (const auto& t : table) {
    TemplateSet set = withSiteFunctions();
    ASSERT_TRUE(set.parse("t", "before|" + t.tmpl + "|after"));
    std::string out;
    auto r = set.execute(
        [&](std::string_view s) {
          out.append(s);
          return true;
        },
        Value());
    ASSERT_FALSE(r) << t.tmpl;
    EXPECT_NE(r.error().message.find(t.error), std::string::npos) << r.error().message;
    // The text ahead of the failing action is still delivered, and nothing after it.
    EXPECT_EQ(out, "before|") << t.tmpl;
  }
}

// An unknown function is refused by parse, unlike an unknown template, which shows only on
// execution.
TEST(RegisteredFunctions, MustExistWhenTheTemplateIsParsed) {
  TemplateSet set("t");
  auto r = set.parse("t", "{{add 1 2}}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "template: t:1:3: function \"add\" not defined");
}

// A raw function gets its arguments unconverted and uncounted, nil included, so it has to check
// kinds and number itself.
TEST(RegisteredFunctions, RawFunctionsTakeAnyArguments) {
  TemplateSet set("t");
  set.addRawFunction("count", [](std::span<const Value> args) -> base::Result<Value> {
    return Value(static_cast<std::int64_t>(args.size()));
  });
  EXPECT_EQ(render("{{count}} {{count 1 \"a\" nil}}", Value(), &set), "0 3");
}

// Within a called template $ is the call's argument, not the caller's data. A call without an
// argument gives null for both, leaving only the slash.
TEST(TemplateCalls, DotAndDollarAreTheArgument) {
  EXPECT_EQ(render("{{define \"p\"}}{{.}}/{{$}}{{end}}{{$x := 1}}{{template \"p\" .A}}|{{template \"p\"}}",
                   Value(Value::Map{{"A", Value("a")}})),
            "a/a|/");
}

TEST(TemplateCalls, MissingTemplateIsAnExecutionError) {
  TemplateSet set("page.html");
  ASSERT_TRUE(set.parse("page.html", "{{template \"footer.html\"}}"));
  auto r = set.execute([](std::string_view) { return true; }, Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "template: page.html:1:1: no such template \"footer.html\"");
  // Asking for a missing template by name from C++ has no calling action to point at, so this
  // message has no line and column but names the set instead.
  auto missing = set.executeTemplate([](std::string_view) { return true; }, "other.html", Value());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "template: no template \"other.html\" in the set \"page.html\"");
}

// The recursion begins and ends in text, so the context check accepts it, and the depth limit is
// what ends it while running.
TEST(TemplateCalls, EndlessRecursionStops) {
  auto out = render("{{define \"r\"}}x{{template \"r\" .}}{{end}}{{template \"r\" .}}", Value());
  EXPECT_TRUE(isError(out));
  EXPECT_NE(out.find("exceeded maximum template depth"), std::string::npos) << out;
}

TEST(TemplateCalls, ErrorsNameTheTemplateAndItsFile) {
  TemplateSet set("page.html");
  ASSERT_TRUE(set.parse("page.html", "{{template \"row\" .}}"));
  ASSERT_TRUE(set.parse("parts.html", "\n{{define \"row\"}}\n  {{index . 3}}{{end}}"));
  auto r = set.execute([](std::string_view) { return true; }, Value(Value::List{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "template: parts.html:3:5: executing \"row\" at <index . 3>: error calling index: index out of range: 3");
}

// The rows make 30890 bytes in all, which two pieces of the largest permitted size could carry.
// Asking for more than 5 pieces therefore shows that output is handed over well before that size
// is reached.
TEST(Streaming, OutputArrivesInPiecesAsItIsProduced) {
  TemplateSet set("t");
  ASSERT_TRUE(set.parse("t", "{{range .}}<p>{{.}}</p>\n{{end}}"));
  Value::List rows;
  for (int i = 0; i < 2000; ++i) rows.push_back(Value(fmt::format("row {}", i)));
  std::vector<std::size_t> pieces;
  std::string all;
  auto r = set.execute(
      [&](std::string_view s) {
        pieces.push_back(s.size());
        all.append(s);
        return true;
      },
      Value(rows));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GT(pieces.size(), 5u);
  for (std::size_t p : pieces) EXPECT_LE(p, 16384u);
  EXPECT_TRUE(all.starts_with("<p>row 0</p>\n<p>row 1</p>\n"));
  EXPECT_TRUE(all.ends_with("<p>row 1999</p>\n"));
}

TEST(Streaming, FailureHalfWayKeepsTheFirstHalf) {
  TemplateSet set("t");
  ASSERT_TRUE(set.parse("t", "<h1>title</h1>{{range .}}{{index . 0}}{{end}}never"));
  std::string out;
  auto r = set.execute(
      [&](std::string_view s) {
        out.append(s);
        return true;
      },
      Value(Value::List{Value(Value::List{Value("a")}), Value(Value::List{})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(out, "<h1>title</h1>a");
}

TEST(Streaming, ReaderGoneStopsTheExecution) {
  TemplateSet set("t");
  ASSERT_TRUE(set.parse("t", "{{range .}}{{.}}{{end}}"));
  Value::List rows(100000, Value(std::string(100, 'x')));
  int calls = 0;
  // The callback returns false on its third call. The count must stay at exactly 3: once the
  // reader has refused a piece, not even a last flush may follow, although the rows hold 10
  // million bytes.
  auto r = set.execute([&](std::string_view) { return ++calls < 3; }, Value(rows));
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 3);
  EXPECT_NE(r.error().message.find("output closed by the reader"), std::string::npos) << r.error().message;
}

TEST(Limits, StepLimitStopsRunawayTemplates) {
  TemplateSet set("t");
  set.setStepLimit(1000);
  // The loop body is empty and writes nothing, so neither the output callback nor a recursion
  // depth could stop it. Only counting the passes against the limit of 1000 does.
  ASSERT_TRUE(set.parse("t", "{{range 1000000000}}{{end}}"));
  auto r = set.execute([](std::string_view) { return true; }, Value());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("step limit exceeded"), std::string::npos) << r.error().message;
}

TEST(Files, MissingFileErrorNamesIt) {
  TemplateSet set("index.html");
  auto r = set.parseFile("templates/footer.html");
  ASSERT_FALSE(r);
  // The path is reported just as it was given, still relative.
  EXPECT_EQ(r.error().message, "open templates/footer.html: no such file or directory");
}

}  // namespace
}  // namespace zarvo::tmpl::exectest
