// How the context at an action decides its escaping, how the contexts at the ends of
// two branches join, and the readable form of a context for error texts.
#include <fmt/format.h>

#include "tmpl/context.hpp"
#include "tmpl/html_names.hpp"

namespace zarvo::tmpl {

namespace {

// The phrases are written to fit into a sentence, since actionEscapers() also puts them after
// "stands inside". The switch has no default, and "?" covers only values outside the enum.
std::string_view stateName(State s) {
  switch (s) {
    case State::Text: return "HTML text";
    case State::TagOpen: return "the start of a tag";
    case State::TagName: return "a tag name";
    case State::Tag: return "a tag, where an attribute name may start";
    case State::AttrName: return "an attribute name";
    case State::AfterName: return "after an attribute name";
    case State::BeforeValue: return "before an attribute value";
    case State::HtmlCmt: return "an HTML comment";
    case State::Rcdata: return "raw text";
    case State::Attr: return "an attribute value";
    case State::Url: return "a URL";
    case State::Srcset: return "a srcset list";
    case State::Js: return "JavaScript";
    case State::JsDqStr: return "a JavaScript \"string\"";
    case State::JsSqStr: return "a JavaScript 'string'";
    case State::JsTmplLit: return "a JavaScript `template literal`";
    case State::JsRegexp: return "a JavaScript regexp";
    case State::JsBlockCmt: return "a JavaScript /* comment */";
    case State::JsLineCmt: return "a JavaScript // comment";
    case State::Css: return "CSS";
    case State::CssDqStr: return "a CSS \"string\"";
    case State::CssSqStr: return "a CSS 'string'";
    case State::CssDqUrl: return "a CSS url(\"...\")";
    case State::CssSqUrl: return "a CSS url('...')";
    case State::CssUrl: return "a CSS url(...)";
    case State::CssBlockCmt: return "a CSS /* comment */";
    case State::CssLineCmt: return "a CSS // comment";
    case State::Dead: return "unreachable code";
  }
  return "?";
}

}  // namespace

// Starts from the state and appends whatever else narrows the position. Url with PreQuery and
// Delim::Double gives "a URL (path) in a double-quoted attribute".
std::string describe(const Context& c) {
  std::string s(stateName(c.state));
  switch (c.urlPart) {
    case UrlPart::None: break;
    case UrlPart::Data: s += " (at its start, after an action)"; break;
    case UrlPart::PreQuery: s += " (path)"; break;
    case UrlPart::QueryOrFrag: s += " (query or fragment)"; break;
    case UrlPart::Unknown: s += " (unknown part)"; break;
    case UrlPart::BadScheme: s += " (after a scheme that is not http, https, mailto or tel)"; break;
  }
  if (c.state == State::Js)
    s += c.jsCtx == JsCtx::Regexp  ? " (expecting an expression)"
         : c.jsCtx == JsCtx::DivOp ? " (after an expression)"
                                   : " (after an expression or not)";
  // The attribute's type is spelled out only before its value begins; inside the value the state
  // carries that information.
  if (c.state == State::AttrName || c.state == State::AfterName) {
    switch (c.attr) {
      case AttrType::Script: s += " (event handler)"; break;
      case AttrType::Style: s += " (style)"; break;
      case AttrType::Url: s += " (URL)"; break;
      case AttrType::Srcset: s += " (srcset)"; break;
      case AttrType::ScriptType: s += " (script type)"; break;
      case AttrType::Srcdoc: s += " (srcdoc)"; break;
      case AttrType::None: break;
    }
  }
  switch (c.delim) {
    case Delim::Double: s += " in a double-quoted attribute"; break;
    case Delim::Single: s += " in a single-quoted attribute"; break;
    case Delim::Space: s += " in an unquoted attribute"; break;
    case Delim::None: break;
  }
  if (c.element != Element::None && c.state != State::Text) s += fmt::format(" of <{}>", endTagName(c.element));
  return s;
}

// Tries exact equality first, then a Dead side, then differences that can be merged, and last the
// tag rules. Fields without a merging rule, such as `delim`, `element` and `litDepth`, must match
// unless one side is Dead.
bool join(const Context& a, const Context& b, Context& joined) {
  if (a == b) {
    joined = a;
    return true;
  }
  // A branch that left by {{break}} or {{continue}} never arrives at the join, so the other side
  // decides alone.
  if (a.state == State::Dead) {
    joined = b;
    return true;
  }
  if (b.state == State::Dead) {
    joined = a;
    return true;
  }
  Context x = a, y = b;
  // An unfinished reference in either branch counts for both. The two copies get the same value,
  // so this field cannot spoil the whole-struct comparisons below.
  x.afterRef = y.afterRef = a.afterRef || b.afterRef;
  x.pending = y.pending = a.pending ? a.pending : b.pending;
  if (x.urlPart != y.urlPart) {
    // The URL parts are merged only if nothing else differs, which is tested by giving the copy
    // x's part and comparing everything.
    Context t = y;
    t.urlPart = x.urlPart;
    if (t == x) {
      auto both = [&](UrlPart p, UrlPart q) {
        return (x.urlPart == p && y.urlPart == q) || (x.urlPart == q && y.urlPart == p);
      };
      // BadScheme wins over each other part, so an action after the join is still refused if just
      // one branch wrote such a scheme.
      if (x.urlPart == UrlPart::BadScheme || y.urlPart == UrlPart::BadScheme)
        x.urlPart = UrlPart::BadScheme;
      else if (both(UrlPart::None, UrlPart::PreQuery))
        x.urlPart = UrlPart::None;
      else if (both(UrlPart::None, UrlPart::Data) || both(UrlPart::Data, UrlPart::PreQuery))
        x.urlPart = UrlPart::Data;
      else
        x.urlPart = UrlPart::Unknown;
      y.urlPart = x.urlPart;
    }
  }
  // Unknown records that a following "/" could start a regexp or divide. An action here is still
  // accepted, and it settles the question by setting DivOp.
  if (x.jsCtx != y.jsCtx) {
    Context t = y;
    t.jsCtx = x.jsCtx;
    if (t == x) x.jsCtx = y.jsCtx = JsCtx::Unknown;
  }
  if (x == y) {
    joined = x;
    return true;
  }
  // An attribute name in one branch, nothing in the other: what follows decides, and
  // the name's side is the stricter reading.
  auto nameVsTag = [](const Context& n, const Context& t) {
    if (n.state != State::AttrName && n.state != State::AfterName) return false;
    if (t.state != State::Tag) return false;
    // With the name's own state and type removed, the rest must equal the other side exactly, so
    // an attribute name never joins with a tag of another element.
    Context k = n;
    k.state = State::Tag;
    k.attr = AttrType::None;
    return k == t;
  };
  // "<tr{{if .X}} class=x{{end}}>": a finished tag name in one branch, an open one in
  // the other. The open one is the stricter reading: the name may not go on.
  auto openName = [](const Context& n, const Context& t) {
    if (n.state != State::TagName || t.state != State::Tag) return false;
    Context k = n;
    k.state = State::Tag;
    return k == t;
  };
  // Each rule is tried both ways round because either branch may hold the name. The result is the
  // copy, not `a` or `b`, so the merged afterRef and pending survive.
  if (openName(x, y)) {
    joined = x;
    return true;
  }
  if (openName(y, x)) {
    joined = y;
    return true;
  }
  if (nameVsTag(x, y)) {
    joined = x;
    return true;
  }
  if (nameVsTag(y, x)) {
    joined = y;
    return true;
  }
  return false;
}

// Stages are added from the inside out: first those for the language of the value, then those for
// the attribute around it. A double-quoted URL at its start gets UrlFilter, UrlNormalize,
// AttrQuoted.
bool actionEscapers(Context& c, ast::Escapers& esc, std::string& error) {
  using ast::Esc;
  // Succeeds without stages, as unreachable output needs none.
  if (c.state == State::Dead) return true;
  // An action right after "=" begins an unquoted value. For title={{.T}} this leads to the Attr
  // state with Delim::Space, and so to AttrUnquoted.
  if (c.state == State::BeforeValue) enterValue(c, Delim::Space);
  auto url = [&]() {
    switch (c.urlPart) {
      case UrlPart::None:
      case UrlPart::Data:
        esc.add(Esc::UrlFilter);
        esc.add(Esc::UrlNormalize);
        // A second action directly after this one takes the same case and is filtered too, because
        // the two outputs could form a scheme together.
        c.urlPart = UrlPart::Data;
        return true;
      // No filter is needed once the URL is past the point where a scheme could be written.
      case UrlPart::PreQuery: esc.add(Esc::UrlNormalize); return true;
      case UrlPart::QueryOrFrag: esc.add(Esc::UrlEscape); return true;
      case UrlPart::Unknown: break;
      case UrlPart::BadScheme:
        error = "the action stands in a URL whose scheme, written in the template, is not http, https, mailto or tel";
        return false;
    }
    error = "the action stands in an ambiguous part of a URL";
    return false;
  };
  switch (c.state) {
    case State::Text: esc.add(Esc::Html); break;
    case State::Rcdata: esc.add(Esc::Rcdata); break;
    // Accepted, unlike the JavaScript and CSS comments below, because an HTML comment is removed
    // from the output.
    case State::HtmlCmt: esc.add(Esc::Comment); break;
    case State::TagOpen:
    case State::TagName: error = "the action stands in a tag name"; return false;
    case State::Tag:
    case State::AttrName:
    case State::AfterName: error = "the action stands in an attribute name position"; return false;
    // An ordinary value needs no stage of its own; the delimiter switch below adds the only one.
    case State::Attr:
      if (c.attr == AttrType::Srcdoc) {
        // Its value is a whole HTML document whose contexts are not followed here.
        error = "the action stands inside a srcdoc attribute, whose value is an HTML document";
        return false;
      }
      break;
    case State::Url:
    case State::CssDqUrl:
    case State::CssSqUrl:
    case State::CssUrl:
      if (!url()) return false;
      break;
    case State::Srcset: esc.add(Esc::Srcset); break;
    case State::Js:
      esc.add(Esc::JsValue);
      // The output counts as a complete value, so a "/" in the next text is read as division.
      c.jsCtx = JsCtx::DivOp;
      break;
    case State::JsDqStr:
    case State::JsSqStr: esc.add(Esc::JsString); break;
    case State::JsTmplLit: esc.add(Esc::JsTemplate); break;
    case State::JsRegexp: esc.add(Esc::JsRegexp); break;
    case State::JsBlockCmt:
    case State::JsLineCmt:
    case State::CssBlockCmt:
    case State::CssLineCmt:
      error = fmt::format("the action stands inside {}, which is kept in the output", stateName(c.state));
      return false;
    case State::Css: esc.add(Esc::CssValue); break;
    case State::CssDqStr:
    case State::CssSqStr: esc.add(Esc::CssString); break;
    // Both were dealt with above and are listed only to keep the switch complete.
    case State::BeforeValue:
    case State::Dead: break;
  }
  // Added last because the browser decodes the attribute before the URL, script or style in it is
  // read. The Ref variants apply when the text before the action ended like "&am", which the
  // output could otherwise complete.
  switch (c.delim) {
    case Delim::Double:
    case Delim::Single: esc.add(c.afterRef ? Esc::AttrQuotedRef : Esc::AttrQuoted); break;
    case Delim::Space: esc.add(c.afterRef ? Esc::AttrUnquotedRef : Esc::AttrUnquoted); break;
    case Delim::None: break;
  }
  // Both fields describe the text directly before the action. The output now separates it from the
  // next text, so nothing can join across.
  c.afterRef = false;
  c.pending = 0;
  return true;
}

}  // namespace zarvo::tmpl
