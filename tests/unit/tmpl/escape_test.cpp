// Contextual escaping: hostile values in every context produce inert output, and
// templates whose context cannot be known are refused before anything is written.
#include <string>
#include <vector>

#include "support.hpp"

namespace zarvo::tmpl {
namespace {

using testing::render;

// Holds both kinds of quote, then '>' and a script element, so one value tries to leave a quoted
// attribute, a tag and a text in turn.
const std::string kBreakout = "\"'><script>alert(1)</script>";
// The UTF-8 bytes of U+FFFD, the replacement character that stands in for control characters and
// invalid bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

// The template runs with value as its dot and must give want byte for byte, including the spaces
// that the escaper itself adds around JavaScript values.
struct Case {
  const char* name;
  std::string tmpl;
  Value value;
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { testing::printCase(os, c.name, c.tmpl); }

class HostileValues : public ::testing::TestWithParam<Case> {};

TEST_P(HostileValues, ProduceSafeOutput) {
  const Case& c = GetParam();
  EXPECT_EQ(render(c.tmpl, c.value), c.want) << c.tmpl;
}

// The result becomes part of the test's name, so case names must be unique within a suite and free
// of spaces and punctuation.
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// TextControls gives its length, 7, because the text contains a zero byte; its literal is split so
// that "\x01" does not swallow the following b as another hex digit. Invalid UTF-8 yields one
// replacement character per bad byte: "\xe0\xb8", a cut-off letter, gives two. An empty unquoted
// attribute needs a filler, since in "title= class=x" a browser would take class=x as the title.
// TrustedHtml passes unescaped as element text, but in an attribute or a title it is escaped like
// plain text.
INSTANTIATE_TEST_SUITE_P(
    Html, HostileValues,
    ::testing::Values(
        Case{"Text", "<p>{{.}}</p>", kBreakout, "<p>&#34;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        Case{"TextControls", "<p>{{.}}</p>",
             std::string("a\x01"
                         "b\x7f"
                         "c\x00"
                         "d",
                         7),
             "<p>a" + kFFFD + "b" + kFFFD + "c" + kFFFD + "d</p>"},
        Case{"TextInvalidUtf8", "<p>{{.}}</p>", std::string("x\xff\xfey\xe0\xb8"),
             "<p>x" + kFFFD + kFFFD + "y" + kFFFD + kFFFD + "</p>"},
        Case{"TextThaiPasses", "<p>{{.}}</p>", std::string("ราคา 45,900 บาท"), "<p>ราคา 45,900 บาท</p>"},
        Case{"TextNullIsEmpty", "<p>{{.}}</p>", Value(), "<p></p>"},
        Case{"DoubleQuotedAttr", "<p title=\"{{.}}\">", kBreakout,
             "<p title=\"&#34;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
        Case{"SingleQuotedAttr", "<p title='{{.}}'>", std::string("x' onmouseover='alert(1)"),
             "<p title='x&#39; onmouseover=&#39;alert(1)'>"},
        Case{"UnquotedAttr", "<p title={{.}}>", std::string("a b=c`d\te>"), "<p title=a&#32;b&#61;c&#96;d&#9;e&gt;>"},
        Case{"UnquotedAttrEmpty", "<p title={{.}} class=x>", std::string(""), "<p title=ZgotmplZ class=x>"},
        Case{"TrustedHtmlInText", "<div>{{.}}</div>", TrustedHtml{"<b>ok</b>"}, "<div><b>ok</b></div>"},
        Case{"TrustedHtmlInAttr", "<p title=\"{{.}}\">", TrustedHtml{"<b>\"ok\"</b>"},
             "<p title=\"&lt;b&gt;&#34;ok&#34;&lt;/b&gt;\">"},
        Case{"TrustedHtmlInTitle", "<title>{{.}}</title>", TrustedHtml{"<b>x</b>"},
             "<title>&lt;b&gt;x&lt;/b&gt;</title>"},
        Case{"Title", "<title>{{.}}</title>", std::string("</title><script>alert(1)</script>"),
             "<title>&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
        Case{"Textarea", "<textarea>{{.}}</textarea>", std::string("</textarea><b>"),
             "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
        Case{"NonScriptTypeIsText", "<script type=\"text/template\">{{.}}</script>", kBreakout,
             "<script type=\"text/template\">&#34;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</script>"},
        Case{"CommentRemovedWithItsAction", "a<!-- {{.}} secret -->b", kBreakout, "ab"}),
    caseName);

// A value that could supply the scheme is filtered, and a refused one becomes #ZgotmplZ. "/a:b"
// passes since its colon follows a slash. Behind a literal "j" the value is still filtered, as the
// two together would spell javascript:. After "?q=" everything special is percent-encoded, while a
// whole URL keeps its own "&" and valid escapes: "%20" stays and "%zz" becomes "%25zz". After "&"
// the value's '#' is written "&#35;", otherwise "&#106" would decode to "j". Srcset entries are
// judged one by one.
INSTANTIATE_TEST_SUITE_P(
    Url, HostileValues,
    ::testing::Values(
        Case{"JavascriptScheme", "<a href=\"{{.}}\">", std::string("javascript:alert(1)"), "<a href=\"#ZgotmplZ\">"},
        Case{"MixedCaseAndSpace", "<a href=\"{{.}}\">", std::string(" JaVaScRiPt:alert(1)"), "<a href=\"#ZgotmplZ\">"},
        Case{"TabInScheme", "<a href=\"{{.}}\">", std::string("java\tscript:alert(1)"), "<a href=\"#ZgotmplZ\">"},
        Case{"DataScheme", "<img src=\"{{.}}\">", std::string("data:text/html,<script>"), "<img src=\"#ZgotmplZ\">"},
        Case{"VbscriptInAction", "<form action=\"{{.}}\">", std::string("vbscript:x"), "<form action=\"#ZgotmplZ\">"},
        Case{"FormactionUnquoted", "<button formaction={{.}}>", std::string("javascript:x"),
             "<button formaction=#ZgotmplZ>"},
        Case{"HttpsNormalised", "<a href=\"{{.}}\">", std::string("https://example.com/a b?q=\"x\"&r=<y>"),
             "<a href=\"https://example.com/a%20b?q=%22x%22&amp;r=%3Cy%3E\">"},
        Case{"MailtoInTemplate", "<a href=\"mailto:{{.}}?subject=x\">", std::string("sales@zarvo.co.th"),
             "<a href=\"mailto:sales@zarvo.co.th?subject=x\">"},
        Case{"MailtoAndTel", "<a href=\"{{.}}\">", std::string("tel:+66-2-123-4567"),
             "<a href=\"tel:+66-2-123-4567\">"},
        Case{"RelativeWithColonLater", "<a href=\"{{.}}\">", std::string("/a:b"), "<a href=\"/a:b\">"},
        Case{"ThaiPathPercentEncoded", "<a href=\"{{.}}\">", std::string("/ข่าว"),
             "<a href=\"/%E0%B8%82%E0%B9%88%E0%B8%B2%E0%B8%A7\">"},
        Case{"ValidEscapesKept", "<a href=\"{{.}}\">", std::string("/a%20b%zz"), "<a href=\"/a%20b%25zz\">"},
        Case{"QueryEscapedWhole", "<a href=\"/s?q={{.}}\">", std::string("a&b=c d/e"),
             "<a href=\"/s?q=a%26b%3Dc%20d%2Fe\">"},
        Case{"PathAfterSlash", "<a href=\"/brand/{{.}}\">", std::string("../x y\""), "<a href=\"/brand/../x%20y%22\">"},
        Case{"PartialSchemeInTemplate", "<a href=\"j{{.}}\">", std::string("avascript:alert(1)"),
             "<a href=\"j#ZgotmplZ\">"},
        Case{"AfterAmpersand", "<a href=\"&{{.}}\">", std::string("#106avascript:alert(1)"),
             "<a href=\"&&#35;106avascript:alert%281%29\">"},
        Case{"Srcset", "<img srcset=\"{{.}}\">", std::string("a.png 1x, javascript:alert(1) 2x, b c.png 3z"),
             "<img srcset=\"a.png 1x, #ZgotmplZ, #ZgotmplZ\">"},
        Case{"CssUrl", "<p style=\"background: url({{.}})\">", std::string("javascript:alert(1)"),
             "<p style=\"background: url(#ZgotmplZ)\">"},
        Case{"CssUrlBreakout", "<p style=\"background: url('{{.}}')\">", std::string("/x') ;color:red"),
             "<p style=\"background: url('/x%27%29%20;color:red')\">"}),
    caseName);

// Outside quotes a value becomes a complete JavaScript literal with a space on each side, so "-"
// followed by -5 gives "- -5" and not the decrement operator "--". NaN has no JSON form and
// becomes null, and map keys come out sorted. Inside quotes only the content is escaped, and "</"
// is broken up so that the script element cannot end early. An empty regexp becomes "(?:)" because
// "//" would start a comment. Handler attributes are escaped twice: first for JavaScript, then for
// HTML, hence &#34; around the string.
INSTANTIATE_TEST_SUITE_P(
    Js, HostileValues,
    ::testing::Values(
        Case{
            "ExpressionString", "<script>var x = {{.}};</script>", kBreakout,
            "<script>var x =  \"\\u0022\\u0027\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\" ;</script>"},
        Case{"ExpressionNumber", "<script>var x = -{{.}};</script>", Value(-5), "<script>var x = - -5 ;</script>"},
        Case{"ExpressionNull", "<script>var x = {{.}};</script>", Value(), "<script>var x =  null ;</script>"},
        Case{"ExpressionNaN", "<script>var x = {{.}};</script>", Value(std::numeric_limits<double>::quiet_NaN()),
             "<script>var x =  null ;</script>"},
        Case{"ExpressionList", "<script>var x = {{.}};</script>",
             Value(Value::List{Value(1), Value(true), Value("</script>"), Value(2.5)}),
             "<script>var x =  [1,true,\"\\u003c\\/script\\u003e\",2.5] ;</script>"},
        Case{"ExpressionMap", "<script>var x = {{.}};</script>", Value(Value::Map{{"b", Value(1)}, {"a\"", Value()}}),
             "<script>var x =  {\"a\\u0022\":null,\"b\":1} ;</script>"},
        Case{"SingleQuotedString", "<script>var s = '{{.}}';</script>", std::string("';alert(1)//"),
             "<script>var s = '\\u0027;alert(1)\\/\\/';</script>"},
        Case{"DoubleQuotedString", "<script>var s = \"{{.}}\";</script>", std::string("\\\"\n\u2028"),
             "<script>var s = \"\\\\\\u0022\\n\\u2028\";</script>"},
        Case{"StringControlsAndInvalidUtf8", "<script>var s = '{{.}}';</script>",
             std::string("a\x01"
                         "b\xff"),
             "<script>var s = 'a\\u0001b\\ufffd';</script>"},
        Case{"Regexp", "<script>var r = /{{.}}/;</script>", std::string("a.b*/c"),
             "<script>var r = /a\\.b\\*\\/c/;</script>"},
        Case{"RegexpEmpty", "<script>var r = /{{.}}/;</script>", std::string(""), "<script>var r = /(?:)/;</script>"},
        Case{"TemplateLiteral", "<script>var t = `x{{.}}`;</script>", std::string("${alert(1)}`"),
             "<script>var t = `x\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
        Case{"InsideSubstitution", "<script>var t = `a${ {{.}} }b`;</script>", std::string("x"),
             "<script>var t = `a${  \"x\"  }b`;</script>"},
        Case{"EventHandlerString", "<button onclick=\"f('{{.}}')\">", kBreakout,
             "<button onclick=\"f('\\u0022\\u0027\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e')\">"},
        Case{"EventHandlerExpression", "<button onclick=\"f({{.}})\">", std::string("a\"b"),
             "<button onclick=\"f( &#34;a\\u0022b&#34; )\">"},
        Case{"EntityQuoteInHandler", "<button onclick=\"f(&quot;{{.}}&quot;)\">", std::string("x"),
             "<button onclick=\"f(&quot;x&quot;)\">"},
        Case{"JsonScript", "<script type=\"application/ld+json\">{{.}}</script>",
             Value(Record({{"name", Value("</script>")}, {"n", Value(1)}})),
             "<script type=\"application/ld+json\"> {\"name\":\"\\u003c\\/script\\u003e\",\"n\":1} </script>"},
        // A vertical tab is written as JSON writes it: the data block must parse as JSON.
        Case{"JsonScriptControl", "<script type=\"application/ld+json\">{{.}}</script>", std::string("a\vb"),
             "<script type=\"application/ld+json\"> \"a\\u000bb\" </script>"}),
    caseName);

// An unquoted CSS value is either passed as it is or replaced whole by ZgotmplZ; nothing in it is
// repaired. Inside a CSS string, special characters become hex escapes instead. The escape for '>'
// is followed by a space in "\3e e", because the next letter, e, is a hex digit and would be read
// as part of it; "\2fstyle" needs none, as s is not a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Css, HostileValues,
    ::testing::Values(Case{"PlainValue", "<style>p { color: {{.}} }</style>", std::string("#ff0000"),
                           "<style>p { color: #ff0000 }</style>"},
                      Case{"Expression", "<style>p { width: {{.}} }</style>", std::string("expression(alert(1))"),
                           "<style>p { width: ZgotmplZ }</style>"},
                      Case{"ExpressionWithoutParen", "<style>p { width: {{.}} }</style>", std::string("EXPRESSION"),
                           "<style>p { width: ZgotmplZ }</style>"},
                      Case{"UrlJavascript", "<style>p { background: {{.}} }</style>",
                           std::string("url(javascript:alert(1))"), "<style>p { background: ZgotmplZ }</style>"},
                      Case{"EndTag", "<style>p { color: {{.}} }</style>",
                           std::string("</style><script>alert(1)</script>"), "<style>p { color: ZgotmplZ }</style>"},
                      Case{"NewRule", "<style>p { color: {{.}} }</style>", std::string("red} body{background:red"),
                           "<style>p { color: ZgotmplZ }</style>"},
                      Case{"StyleAttr", "<p style=\"color: {{.}}\">", std::string("red;background-image:url(x)"),
                           "<p style=\"color: ZgotmplZ\">"},
                      Case{"StyleAttrFine", "<p style=\"width: {{.}}%\">", Value(42), "<p style=\"width: 42%\">"},
                      Case{"CssString", "<style>p { font-family: \"{{.}}\" }</style>", std::string("x\"</style>e"),
                           "<style>p { font-family: \"x\\22\\3c\\2fstyle\\3e e\" }</style>"}),
    caseName);

// The message is only a part of the expected error text, which also carries the template's name
// and position.
struct Ambiguous {
  const char* name;
  std::string tmpl;
  std::string message;
};

void PrintTo(const Ambiguous& c, std::ostream* os) { testing::printCase(os, c.name, c.tmpl); }

class Refused : public ::testing::TestWithParam<Ambiguous> {};

// The contexts of the whole template are worked out before the first byte is written. If output
// started earlier, a reader could receive half a page before the refusal.
TEST_P(Refused, BeforeAnyOutput) {
  const Ambiguous& c = GetParam();
  TemplateSet set("t");
  // Parsing has to succeed here: syntax is checked by parse, contexts only when the set is
  // executed.
  ASSERT_TRUE(set.parse("t", c.tmpl)) << c.tmpl;
  std::string out;
  auto r = set.execute(
      [&](std::string_view s) {
        out.append(s);
        return true;
      },
      Value(Value::Map{{"X", Value(1)}}));
  ASSERT_FALSE(r) << c.tmpl << " gave " << out;
  EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with("template: t:")) << r.error().message;
  EXPECT_EQ(out, "");
  // The refusal sticks: a second execution fails the same way.
  auto again = set.execute([](std::string_view) { return true; }, Value());
  // This run gets a null dot instead of the map, and the message must still be the same, so the
  // refusal depends on the template and not on the data or the branch taken.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, r.error().message);
}

std::string ambiguousName(const ::testing::TestParamInfo<Ambiguous>& info) { return info.param.name; }

// Both ways through a branch must end in one context: with "{{if .X}}<a href=\"{{end}}x" the x is
// either in a URL or in text. An empty action body still splits a tag name. After "a" a slash
// divides, after "b(" it opens a regexp, so a slash behind that join cannot be read. After "/a?" a
// value is a query, after "/b" a path. Entities are decoded before the scheme is judged:
// "java&#x09;script&colon;" counts as javascript:, as browsers drop the tab. MissingTemplate is
// found even when its branch does not run.
INSTANTIATE_TEST_SUITE_P(
    Escaping, Refused,
    ::testing::Values(
        Ambiguous{"IfBranchesDiffer", "{{if .X}}<a href=\"{{end}}x", "{{if}} branches end in different contexts"},
        Ambiguous{"WithBranchesDiffer", "<p {{with .X}}title=\"{{end}}>",
                  "{{with}} branches end in different contexts"},
        Ambiguous{"RangeBodyMovesContext", "{{range .X}}<a title=\"{{end}}\">",
                  "{{range}} branches end in different contexts"},
        Ambiguous{"AttributeNamePosition", "<a {{.X}}=1>", "attribute name position"},
        Ambiguous{"AfterAttributeName", "<a href{{.X}}>", "attribute name position"},
        Ambiguous{"TagName", "<{{.X}}>", "tag name"},
        Ambiguous{"SplitTagName", "<scr{{if .X}}{{end}}ipt>", "tag name is split"},
        Ambiguous{"SplitAttributeName", "<a on{{if .X}}click{{end}}=\"f()\">", "attribute name is split"},
        Ambiguous{"JsBlockComment", "<script>/* {{.X}} */</script>", "inside a JavaScript /* comment */"},
        Ambiguous{"JsLineComment", "<script>// {{.X}}\n</script>", "inside a JavaScript // comment"},
        Ambiguous{"CssComment", "<style>/* {{.X}} */</style>", "inside a CSS /* comment */"},
        Ambiguous{"CommentInHandler", "<a onclick=\"/* {{.X}} */\">", "which is kept in the output"},
        Ambiguous{"SlashDivisionOrRegexp", "<script>{{if .X}}a{{else}}b({{end}}/x/</script>",
                  "could start a division or a regexp"},
        Ambiguous{"SplitCommentStart", "<script>a = b /{{if .X}}{{end}}* c */</script>", "is split by an action"},
        Ambiguous{"UnfinishedEscape", "<script>var s = \"\\{{.X}}\";</script>", "unfinished escape sequence"},
        Ambiguous{"UnfinishedCharClass", "<script>var r = /[{{.X}}/]/;</script>", "character class"},
        Ambiguous{"SchemeFromData", "<a href=\"{{.X}}:alert(1)\">", "URL scheme would be made from data"},
        Ambiguous{"JavascriptUrlInTemplate", "<a href=\"javascript:show({{.X}})\">",
                  "whose scheme, written in the template"},
        Ambiguous{"JavascriptUrlWithEntities", "<a href=\"java&#x09;script&colon;f({{.X}})\">",
                  "whose scheme, written in the template"},
        Ambiguous{"JavascriptUrlInOneBranch", "<a href=\"{{if .X}}javascript:{{else}}/{{end}}a?{{.X}}\">",
                  "whose scheme, written in the template"},
        Ambiguous{"JavascriptCssUrl", "<p style=\"background: url(javascript:{{.X}})\">",
                  "whose scheme, written in the template"},
        Ambiguous{"UrlPartUnknown", "<a href=\"{{if .X}}/a?{{else}}/b{{end}}{{.X}}\">", "ambiguous part of a URL"},
        Ambiguous{"EndsInTag", "<div class=\"x\"", "ends in a non-text context"},
        Ambiguous{"EndsInScript", "<script>var x = 1;", "ends in a non-text context"},
        Ambiguous{"MissingTemplate", "{{if .X}}{{template \"nope\"}}{{end}}", "no such template \"nope\""},
        Ambiguous{"Srcdoc", "<iframe srcdoc=\"<p>{{.X}}</p>\"></iframe>", "inside a srcdoc attribute"},
        Ambiguous{"BadAttrNameChar", "<a \"x=1>", "in attribute name"}),
    ambiguousName);

// One definition, called in text, in a script and in an attribute, must be escaped separately for
// each calling context. Escaping it once, as text, would put a bare &lt;x&gt; into the script,
// which is not JavaScript.
TEST(Escaping, TemplateCalledInScriptIsEscapedAsScript) {
  TemplateSet set("page");
  ASSERT_TRUE(set.parse("page",
                        "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .}}</p>"
                        "<script>var v = {{template \"v\" .}};</script>"
                        "<a title=\"{{template \"v\" .}}\">"));
  auto out = executeToString(set, "page", Value("<x>"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "<p>&lt;x&gt;</p><script>var v =  \"\\u003cx\\u003e\" ;</script><a title=\"&lt;x&gt;\">");
}

// The partial ends inside the open href, and the caller must go on from there. Were the caller to
// assume text again, the value would only be HTML-escaped and javascript:alert(1) would stay a
// working link.
TEST(Escaping, PartialThatChangesContextCarriesItToTheCaller) {
  TemplateSet set("page");
  ASSERT_TRUE(set.parse("page", "{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}\">x</a>"));
  auto out = executeToString(set, "page", Value("javascript:alert(1)"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "<a href=\"#ZgotmplZ\">x</a>");
}

// The inner call needs the end context of the very template being analysed. It is taken to end
// where it started, in text, and the body then confirms this, so the set is accepted.
TEST(Escaping, RecursiveTemplateThatKeepsItsContext) {
  TemplateSet set("menu");
  ASSERT_TRUE(set.parse("menu",
                        "{{define \"item\"}}<li><a href=\"{{.U}}\">{{.T}}</a>{{if .Sub}}<ul>{{range .Sub}}"
                        "{{template \"item\" .}}{{end}}</ul>{{end}}</li>{{end}}<ul>{{template \"item\" .}}</ul>"));
  // The null Sub makes the if false and ends the recursion at the second level.
  Value leaf(Value::Map{{"U", Value("javascript:x")}, {"T", Value("<b>")}, {"Sub", Value()}});
  Value root(Value::Map{{"U", Value("/a")}, {"T", Value("A")}, {"Sub", Value(Value::List{leaf})}});
  auto out = executeToString(set, "menu", root);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "<ul><li><a href=\"/a\">A</a><ul><li><a href=\"#ZgotmplZ\">&lt;b&gt;</a></li></ul></li></ul>");
}

TEST(Escaping, RecursiveTemplateThatMovesContextIsRefused) {
  TemplateSet set("t");
  // r ends inside an attribute although its recursive call is assumed to end where r
  // started.
  ASSERT_TRUE(set.parse("t",
                        "{{define \"r\"}}{{if .}}{{template \"r\" .}}{{end}}<b title=\"{{end}}"
                        "{{template \"r\" .}}\">"));
  // The parse above accepts the set; the contradiction comes to light when contexts are computed
  // on execution.
  auto r = executeToString(set, "t", Value(1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot compute the output context"), std::string::npos) << r.error().message;
}

TEST(Escaping, BranchesThatAgreeAreFine) {
  // With or without "checked" the tag is left at a point where another attribute or '>' may
  // follow, so the branches agree.
  EXPECT_EQ(render("<input {{if .}}checked{{end}}>", Value(true)), "<input checked>");
  EXPECT_EQ(render("<input {{if .}}checked{{end}}>", Value(false)), "<input >");
  // Both branches end in the path part of the URL, so the "?" after them starts the query for
  // certain and the space becomes %20.
  EXPECT_EQ(render("<a href=\"{{if .}}/a{{else}}/b{{end}}?q={{.}}\">", Value("x y")), "<a href=\"/a?q=x%20y\">");
  // Both branches end after a number, which makes the following slash a division either way.
  EXPECT_EQ(render("<script>var a = {{if .}}1{{else}}2{{end}} / 2;</script>", Value(true)),
            "<script>var a = 1 / 2;</script>");
}

TEST(Escaping, RangeBodyMayRunFromWhereItEnded) {
  // Each pass starts in JavaScript after an expression or at the start: the join is
  // fine as long as no '/' needs the difference.
  EXPECT_EQ(render("<script>var a = [{{range .}}{{.}},{{end}}];</script>", Value(Value::List{Value(1), Value("x")})),
            "<script>var a = [ 1 , \"x\" ,];</script>");
}

TEST(Escaping, BreakAndContinueContextsJoinTheLoopEnd) {
  // The pass for 2 writes "<b>" and continues before "</b>", which leaves an unclosed element in
  // the output. That is accepted, because the context is text at both points and element nesting
  // plays no part in it.
  EXPECT_EQ(render("{{range .}}<b>{{if eq . 2}}{{continue}}{{end}}{{.}}</b>{{end}}",
                   Value(Value::List{Value(1), Value(2), Value(3)})),
            "<b>1</b><b><b>3</b>");
  // Here break leaves the loop inside the title attribute while a normal pass ends in text, so
  // what follows the loop would have two possible contexts.
  auto r = render("{{range .}}<a title=\"{{if .}}{{break}}{{end}}\">{{end}}", Value(Value::List{Value(1)}));
  EXPECT_TRUE(testing::isError(r)) << r;
  EXPECT_NE(r.find("{{range}} branches end in different contexts"), std::string::npos) << r;
}

TEST(Escaping, PipelinesEndingInEscapersAreNotEscapedTwice) {
  // In plain text the html function already does the context's work; a second pass would turn
  // "&lt;" into "&amp;lt;".
  EXPECT_EQ(render("<p>{{.| html}}</p>", Value("<&>")), "<p>&lt;&amp;&gt;</p>");
  // The "+" comes from urlquery. The context's own query escaping would have written the space as
  // %20.
  EXPECT_EQ(render("<a href=\"/s?q={{. | urlquery}}\">", Value("a b&c")), "<a href=\"/s?q=a+b%26c\">");
  // Elsewhere the context's own escaping still applies on top.
  EXPECT_EQ(render("<script>var s = '{{. | html}}';</script>", Value("<")), "<script>var s = '\\u0026lt;';</script>");
}

TEST(Escaping, CommentsAreRemovedEvenAcrossActions) {
  // The action inside the second comment disappears with it, so the x is not printed. A comment
  // may also span lines.
  EXPECT_EQ(render("a<!-- one -->b<!-- two {{.}} three -->c<!--\n-->d", Value("x")), "abcd");
  // Comment markers inside scripts and attributes are not HTML comments.
  EXPECT_EQ(render("<title><!-- t --></title>", Value()), "<title><!-- t --></title>");
  // The markers are kept here because inside a quoted attribute they are plain characters; in a
  // title element, just above, they are text as well.
  EXPECT_EQ(render("<p title=\"<!-- x -->\">", Value()), "<p title=\"<!-- x -->\">");
}

// The filter acts in the link only. As element text the same words are harmless, so javascript:
// stays readable there and just the quotes and angle brackets are escaped.
TEST(Escaping, SameTemplateInTwoContextsIsEscapedForEach) {
  TemplateSet set("t");
  ASSERT_TRUE(set.parse("t", "{{define \"u\"}}{{.}}{{end}}<a href=\"{{template \"u\" .}}\">{{template \"u\" .}}</a>"));
  auto out = executeToString(set, "t", Value("javascript:alert('<x>')"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "<a href=\"#ZgotmplZ\">javascript:alert(&#39;&lt;x&gt;&#39;)</a>");
}

TEST(Escaping, ReparseAfterExecutionEscapesAgain) {
  TemplateSet set("t");
  ASSERT_TRUE(set.parse("t", "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .}}</p>"));
  auto first = executeToString(set, "t", Value("<"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "<p>&lt;</p>");
  // Replaces the body of "t" but keeps "v" from the first parse, which has by now been escaped for
  // text. The escaping must be worked out anew, or "v" would print "&lt;" inside the script.
  ASSERT_TRUE(set.parse("t", "<script>var x = {{template \"v\" .}};</script>"));
  auto second = executeToString(set, "t", Value("<"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "<script>var x =  \"\\u003c\" ;</script>");
}

}  // namespace
}  // namespace zarvo::tmpl
