// The action language: what parses and what it means, and the errors (with the
// template's name, line and column) for what does not.
#include <string>

#include "support.hpp"

namespace zarvo::tmpl {
namespace {

using testing::render;

// One case of the language table: `tmpl` is rendered against the shared data in the test body, and
// the output must equal `want` byte for byte. A template that fails to parse or run also reaches
// the comparison, because `render` turns the failure into text starting with "ERROR: ".
struct Syntax {
  // Becomes part of the googletest test name through `syntaxName`, so it must be unique within the
  // table and hold only letters, digits or underscores.
  const char* name;
  std::string tmpl;
  std::string want;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// `Syntax`; without it the parameter would be listed as a dump of its raw bytes.
void PrintTo(const Syntax& c, std::ostream* os) { testing::printCase(os, c.name, c.tmpl); }

// The leading `::` matters: inside `zarvo::tmpl`, a plain `testing` finds the helpers' own
// namespace rather than googletest's.
class Parses : public ::testing::TestWithParam<Syntax> {};

TEST_P(Parses, AndRendersAsExpected) {
  const Syntax& c = GetParam();
  // Every row shares this data, so changing a value shifts expectations elsewhere: `{{$}}` in
  // "Variables" prints the whole map, and "RangeInteger" counts 0, 1, 2 from N. The key `Nope`
  // must stay absent, as the else branches of several rows depend on it.
  Value data(Value::Map{{"A", Value("a")},
                        {"N", Value(3)},
                        {"L", Value(Value::List{Value("x"), Value("y")})},
                        {"M", Value(Value::Map{{"k", Value("v")}})}});
  EXPECT_EQ(render(c.tmpl, data), c.want) << c.tmpl;
}

std::string syntaxName(const ::testing::TestParamInfo<Syntax>& info) { return info.param.name; }

// In "PipelineLastArgument" each stage's result becomes the last argument of the next: 3 fills
// `%d` and leaves `%s` without a value, then that text lands after 7 and meets `%d`, giving the
// embedded type complaint. "BreakContinue" prints 0, skips 1, prints 2 and stops at 3, hence "02".
// "VariableScope" and "AssignReachesOuter" differ only in `:=` against `=`: the first makes an
// inner variable that dies at `{{end}}` ("21"), the second changes the outer one ("2").
INSTANTIATE_TEST_SUITE_P(
    Language, Parses,
    ::testing::Values(
        Syntax{"PlainText", "no actions at all", "no actions at all"}, Syntax{"Empty", "", ""},
        Syntax{"FieldChain", "{{.M.k}}", "v"}, Syntax{"TrimBoth", "a  \n {{- .A -}} \n  b", "aab"},
        Syntax{"TrimNeedsSpace", "{{-3}}", "-3"}, Syntax{"TrimAroundComment", "x  {{- /* gone */ -}}  y", "xy"},
        Syntax{"Comment", "a{{/* a\n multi-line {{ comment */}}b", "ab"},
        Syntax{"Strings", R"({{"tab\there \"q\" \u0e01 \x41 \101"}})", "tab\there &#34;q&#34; ก A A"},
        Syntax{"RawString", "{{`raw \\n {{ }}`}}", "raw \\n {{ }}"},
        Syntax{"Numbers", "{{print 0x1F 0o17 017 0b101 1_000 -7 +2 1.5 1e3 0x1p-2 'a' '\\n'}}",
               "31 15 15 5 1000 -7 2 1.5 1000 0.25 97 10"},
        Syntax{"BoolsAndNil", "{{print true false}} {{if not nil}}y{{end}}", "true false y"},
        Syntax{"ElseIfChain", "{{if eq .N 1}}one{{else if eq .N 3}}three{{else}}other{{end}}", "three"},
        Syntax{"ElseWithChain", "{{with .Nope}}a{{else with .M}}{{.k}}{{else}}c{{end}}", "v"},
        Syntax{"ParenthesesAndChain", "{{(index .L 1)}}|{{(.M).k}}|{{len (print .A .A)}}", "y|v|2"},
        Syntax{"PipelineLastArgument", "{{.N | printf \"%d-%s\" | printf \"%s|%d\" 7}}",
               "7|%!d(string=3-%!s(MISSING))"},
        Syntax{"Variables", "{{$x := .A}}{{$x}}{{$x = \"b\"}}{{$x}}{{$}}", "abmap[A:a L:[x y] M:map[k:v] N:3]"},
        Syntax{"VariableScope", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
        Syntax{"AssignReachesOuter", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
        Syntax{"VariableFieldChain", "{{$m := .M}}{{$m.k}}", "v"},
        Syntax{"IfDeclaration", "{{if $v := .A}}{{$v}}{{end}}", "a"},
        Syntax{"RangeTwoVariables", "{{range $i, $v := .L}}{{$i}}{{$v}}{{end}}", "0x1y"},
        Syntax{"RangeOneVariable", "{{range $v := .L}}{{$v}}{{end}}", "xy"},
        Syntax{"RangeAssign", "{{$v := 0}}{{range $v = .L}}{{end}}{{$v}}", "y"},
        Syntax{"RangeInteger", "{{range $i := .N}}{{$i}}{{end}}", "012"},
        Syntax{"RangeElse", "{{range .Nope}}x{{else}}empty{{end}}", "empty"},
        Syntax{"BreakContinue",
               "{{range $i := 10}}{{if eq $i 1}}{{continue}}{{end}}{{if eq $i 3}}{{break}}{{end}}{{$i}}{{end}}", "02"},
        Syntax{"DefineAndTemplate", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .A}}{{template \"x\"}}", "[a][]"},
        Syntax{"Block", "{{block \"b\" .N}}({{.}}){{end}}", "(3)"},
        Syntax{"FunctionAsArgument", "{{print (len .L) print}}", "2"},
        Syntax{"NewlinesInsideAction", "{{print\n  .A\n  .N}}", "a3"},
        Syntax{"UnicodeField", "{{.M.k}}{{$ราคา := 5}}{{$ราคา}}", "v5"}),
    syntaxName);

struct Bad {
  const char* name;
  std::string tmpl;
  // The complete message, position included, since the test compares for equality; rewording an
  // error in the parser means updating its row here.
  std::string error;
};

void PrintTo(const Bad& c, std::ostream* os) { testing::printCase(os, c.name, c.tmpl); }

class ParseError : public ::testing::TestWithParam<Bad> {};

TEST_P(ParseError, NamesTemplateLineAndColumn) {
  const Bad& c = GetParam();
  // The name given to `parse` is the one expected at the front of each message. A fresh set per
  // case keeps definitions from leaking between rows.
  TemplateSet set("page.html");
  auto r = set.parse("page.html", c.tmpl);
  // Has to be fatal: on an unexpected success there is no error to read on the next line.
  ASSERT_FALSE(r) << c.tmpl;
  EXPECT_EQ(r.error().message, c.error);
}

std::string badName(const ::testing::TestParamInfo<Bad>& info) { return info.param.name; }

// Lines and columns count from 1. Errors about a whole action or block point at its opening `{{`,
// so "MissingEnd" reports 1:1 and not the end of the text, while errors about an operand point at
// the token. In "VariableOutOfScope" the first three actions take 8, 11 and 7 columns, the last
// `{{` fills 27 and 28, and `$x` is at 29.
INSTANTIATE_TEST_SUITE_P(
    Language, ParseError,
    ::testing::Values(
        Bad{"UnclosedAction", "ab\ncd {{.X", "template: page.html:2:4: unclosed action"},
        Bad{"UnclosedComment", "{{/* x", "template: page.html:1:1: unclosed comment"},
        Bad{"CommentNotAlone", "{{/* x */ .X}}", "template: page.html:1:1: comment ends before closing delimiter"},
        Bad{"MissingEnd", "{{if .X}}\nyes", "template: page.html:1:1: unexpected EOF in {{if}}"},
        Bad{"StrayEnd", "x\n\n  {{end}}", "template: page.html:3:3: unexpected {{end}}"},
        Bad{"StrayElse", "{{else}}", "template: page.html:1:1: unexpected {{else}}"},
        Bad{"TwoElses", "{{if 1}}{{else}}{{else}}{{end}}",
            "template: page.html:1:17: expected {{end}}; found {{else}} in {{if}}"},
        Bad{"EmptyAction", "{{}}", "template: page.html:1:3: missing value for command"},
        Bad{"EmptyIf", "{{if}}x{{end}}", "template: page.html:1:5: missing value for if"},
        Bad{"UnknownFunction", "{{nope 1}}", "template: page.html:1:3: function \"nope\" not defined"},
        Bad{"UndefinedVariable", "{{$x}}", "template: page.html:1:3: undefined variable \"$x\""},
        Bad{"AssignUndefined", "{{$x = 1}}", "template: page.html:1:3: undefined variable \"$x\""},
        Bad{"VariableOutOfScope", "{{if 1}}{{$x := 1}}{{end}}{{$x}}",
            "template: page.html:1:29: undefined variable \"$x\""},
        Bad{"BreakOutsideRange", "{{break}}", "template: page.html:1:1: {{break}} outside {{range}}"},
        Bad{"ContinueInRangeElse", "{{range .}}{{else}}{{continue}}{{end}}",
            "template: page.html:1:20: {{continue}} outside {{range}}"},
        Bad{"DefineNotTopLevel", "{{if 1}}{{define \"x\"}}{{end}}{{end}}",
            "template: page.html:1:9: {{define}} must stand at the top level"},
        Bad{"TemplateNameNotString", "{{template .X}}",
            "template: page.html:1:12: unexpected \".X\" in template clause"},
        Bad{"BadNumber", "{{print 0x}}", "template: page.html:1:9: bad number syntax: \"0x\""},
        Bad{"BadEscape", R"({{"\q"}})", "template: page.html:1:3: invalid syntax in quoted string"},
        Bad{"UnterminatedString", "{{\"abc}}", "template: page.html:1:3: unterminated quoted string"},
        Bad{"BadCharacter", "{{.X ; .Y}}", "template: page.html:1:6: unexpected \";\" in command"},
        Bad{"UnclosedParen", "{{(print 1}}", "template: page.html:1:11: unexpected \"}}\" in parenthesized pipeline"},
        Bad{"LiteralInPipeline", "{{.X | 3}}", "template: page.html:1:8: non executable command in pipeline stage 2"},
        Bad{"ChainOnLiteral", "{{\"a\".B}}", "template: page.html:1:6: unexpected . after term"},
        Bad{"TwoDeclsOutsideRange", "{{$a, $b := 1}}", "template: page.html:1:5: too many declarations in command"},
        Bad{"MissingSpace", "{{print 1\"a\"}}", "template: page.html:1:10: missing space between operands"}),
    badName);

// Input nested 5000 deep must come back as an ordinary error, for blocks as well as for
// parentheses.
TEST(ParseError, DeepNestingIsRefusedNotOverflowed) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{{if 1}}";
  TemplateSet set("t");
  auto r = set.parse("t", deep);
  ASSERT_FALSE(r);
  // These blocks are never closed, so a parse error alone would prove nothing; the text shows that
  // the depth limit, not the missing `{{end}}`, stopped the parse.
  EXPECT_NE(r.error().message.find("nesting too deep"), std::string::npos) << r.error().message;
  // The parentheses balance, so depth is the only thing wrong with this template.
  std::string parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  auto p = set.parse("t", parens);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message.find("nesting too deep"), std::string::npos) << p.error().message;
}

// A failed parse under an existing name must not replace or remove the earlier template, which
// still has to run.
TEST(ParseError, LeavesTheSetAsItWas) {
  TemplateSet set("t");
  ASSERT_TRUE(set.parse("t", "old"));
  ASSERT_FALSE(set.parse("t", "{{if}}"));
  auto out = executeToString(set, "t", Value());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "old");
}

TEST(TemplateSetNames, FilesJoinUnderBaseNamesAndLaterDefinitionsReplace) {
  TemplateSet set("page.html");
  // Neither "part" nor "b.html" exists yet; parsing accepts the references, and they are looked up
  // when the template runs.
  ASSERT_TRUE(set.parse("page.html", "{{template \"part\" .}}|{{template \"b.html\"}}"));
  ASSERT_TRUE(set.parse("a.html", "{{define \"part\"}}first{{end}}"));
  ASSERT_TRUE(set.parse("b.html", "B{{define \"part\"}}second{{end}}"));
  // The names are expected in sorted order, not in the order parsed, and "a.html" counts although
  // its file holds nothing but a definition.
  EXPECT_EQ(set.templateNames(), (std::vector<std::string>{"a.html", "b.html", "page.html", "part"}));
  auto out = executeToString(set, "page.html", Value());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "second|B");
  // A file defining its own name: the definition comes later than the file's content.
  ASSERT_TRUE(set.parse("b.html", "content{{define \"b.html\"}}defined{{end}}"));
  // Parsing into a set that has already run takes effect on the next run. "part" still gives
  // "second", because parsing "b.html" again without that definition does not remove it.
  out = executeToString(set, "page.html", Value());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "second|defined");
}

}  // namespace
}  // namespace zarvo::tmpl
