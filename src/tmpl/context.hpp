#pragma once
// Where in an HTML document a position of a template stands, and how template text
// moves that position. The escaper walks every template with a Context, feeds each
// text through scanText() and asks actionEscapers() what each action's output needs.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/ast.hpp"

namespace zarvo::tmpl {

enum class State : std::uint8_t {
  Text,         // HTML text
  TagOpen,      // right after "<" or "</"
  TagName,      // inside a tag name
  Tag,          // inside a tag, where an attribute name may start
  AttrName,     // at the end of an attribute name
  AfterName,    // after an attribute name, before "=" or the next attribute
  BeforeValue,  // after "=", before the value
  HtmlCmt,      // inside <!-- -->, which is removed from the output
  Rcdata,       // <title>, <textarea> and non-JavaScript <script> content
  Attr,         // an ordinary attribute value
  Url,          // a URL attribute value
  Srcset,       // a srcset attribute value
  Js,           // JavaScript code
  JsDqStr,
  JsSqStr,
  JsTmplLit,
  JsRegexp,
  JsBlockCmt,
  JsLineCmt,
  Css,  // CSS code
  CssDqStr,
  CssSqStr,
  CssDqUrl,
  CssSqUrl,
  CssUrl,
  CssBlockCmt,
  CssLineCmt,
  Dead,  // after {{break}} or {{continue}}: not reached
};

enum class Delim : std::uint8_t { None, Double, Single, Space };
// None: nothing yet decides the scheme; Data: the same, but an action's output already
// stands there (so template text may no longer add a scheme); BadScheme: the template
// text itself wrote a scheme other than http, https, mailto or tel (javascript: ...),
// where no action can be made safe.
enum class UrlPart : std::uint8_t { None, Data, PreQuery, QueryOrFrag, Unknown, BadScheme };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
enum class Element : std::uint8_t { None, Script, ScriptData, Style, Textarea, Title };
enum class AttrType : std::uint8_t { None, Script, ScriptType, Style, Url, Srcset, Srcdoc };

inline constexpr int kMaxTemplateLiteralNesting = 4;

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  Element element = Element::None;
  AttrType attr = AttrType::None;
  bool afterRef = false;      // template text ended in an unfinished character reference
  char pending = 0;           // '/' or '$' that the next text could join into "/*", "//", "${"
  std::uint8_t litDepth = 0;  // open ${ of JavaScript template literals
  std::array<std::uint8_t, kMaxTemplateLiteralNesting> braces{};

  bool operator==(const Context&) const = default;
};

// Moves c across the template text s. `out` receives the text as it must be written
// (HTML comments removed) and is set only when that differs from s. False with `error`
// set when the text makes the position ambiguous. (context.cpp)
bool scanText(Context& c, std::string_view s, std::string& out, bool& rewritten, std::string& error);

// Moves c, standing after an attribute name and "=", into the attribute's value with
// the delimiter d: the value's state follows from the attribute's type.
void enterValue(Context& c, Delim d);

// The rest is the escaper's choice (escaper_choice.cpp).

// A readable form for error texts, like "attribute value (double-quoted, URL, query)".
std::string describe(const Context& c);

// The context in which both a and b may continue, or false when there is none.
bool join(const Context& a, const Context& b, Context& joined);

// The output stages of an action at c, and the context after it. False with `error`
// when no escaping makes the action safe there.
bool actionEscapers(Context& c, ast::Escapers& esc, std::string& error);

}  // namespace zarvo::tmpl
