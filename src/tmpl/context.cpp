// The scanner: how template text moves a Context, character by character.
#include "tmpl/context.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "tmpl/char_refs.hpp"
#include "tmpl/html_names.hpp"
#include "tmpl/text.hpp"

namespace zarvo::tmpl {

namespace {

// Besides "not found", the step methods return this as their failure value, after error_ has been
// set.
constexpr std::size_t npos = std::string_view::npos;

using base::asciiLower;
using base::isAsciiAlnum;
using base::isAsciiLetter;

// The start of "</name" (case-insensitive) followed by a separator or the end of s.
std::size_t indexEndTag(std::string_view s, std::size_t from, std::string_view name) {
  while (true) {
    std::size_t i = s.find("</", from);
    if (i == npos) return npos;
    std::size_t k = i + 2;
    // A longer name such as "</scripts" does not count, and the search goes on behind it.
    if (k + name.size() <= s.size() && base::equalsIgnoreCase(s.substr(k, name.size()), name)) {
      std::size_t after = k + name.size();
      if (after == s.size() || isHtmlSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
    }
    from = i + 2;
  }
}

// After these words an operand or a statement follows, so a '/' starts a regexp, as in `return
// /x/`. After other words it divides.
bool isRegexpKeyword(std::string_view w) {
  static constexpr std::string_view words[] = {
      "break",      "case",   "continue", "delete", "do",     "else", "finally", "in",
      "instanceof", "return", "throw",    "try",    "typeof", "void", "yield",   "await",
  };
  for (auto k : words)
    if (w == k) return true;
  return false;
}

bool isJsWordChar(char c) {
  return isAsciiAlnum(c) || c == '_' || c == '$' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}

bool isSchemeChar(char c) { return isAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; }

// Scans one piece of template text. What has to outlive the piece is kept in the Context behind
// c_; the other scan state lasts for this piece only. The work has two layers: the outer methods
// take an index into s_, follow the HTML and return the next index, while inner runs the URL,
// JavaScript and CSS machines over a segment already cut at its closing quote or end tag.
class Scanner {
 public:
  Scanner(Context& c, std::string_view s, std::string& out, std::string& error)
      : c_(c), s_(s), out_(out), error_(error) {}

  // Calls the method for the current state until the text is used up. Returns false with error_
  // set when the context cannot be determined.
  bool run(bool& rewritten) {
    if (c_.pending && !s_.empty()) {
      char first = s_[0];
      if ((c_.pending == '/' && (first == '/' || first == '*')) || (c_.pending == '$' && first == '{'))
        return fail(fmt::format("'{}{}' is split by an action or branch, which makes the context ambiguous", c_.pending,
                                first));
      c_.pending = 0;
    }
    // The text starts inside a removed comment, so its beginning must not be copied, and the
    // output has to replace the text even if no new comment starts.
    if (c_.state == State::HtmlCmt) rewritten_ = true;
    std::size_t i = 0;
    while (i < s_.size()) {
      std::size_t j;
      State before = c_.state;
      switch (c_.state) {
        case State::Text: j = text(i); break;
        case State::TagOpen: j = tagOpen(i); break;
        case State::TagName: j = tagNameContinued(i); break;
        case State::Tag: j = tag(i); break;
        case State::AttrName: j = attrNameContinued(i); break;
        case State::AfterName: j = afterName(i); break;
        case State::BeforeValue: j = beforeValue(i); break;
        case State::HtmlCmt: j = htmlComment(i); break;
        case State::Dead: return true;
        // The remaining states occur both in attribute values and in element content; delim tells
        // the two apart.
        default: j = c_.delim != Delim::None ? attrValue(i) : elementContent(i); break;
      }
      if (j == npos) return false;
      // A step may return the same index only if it changed the state, as tagOpen does. Anything
      // else would loop forever.
      if (j == i && c_.state == before) return fail("internal error: no progress in text");
      i = j;
    }
    if (rewritten_) {
      // Copies what follows the last comment: "a<!--x-->b" comes out as "ab". If the comment is
      // still open, the output stops at its start.
      if (c_.state != State::HtmlCmt && written_ < s_.size()) out_.append(s_.substr(written_));
      rewritten = true;
    }
    return true;
  }

 private:
  bool fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }
  std::size_t failAt(std::string msg) {
    error_ = std::move(msg);
    return npos;
  }

  std::size_t skipSpace(std::size_t i) const {
    while (i < s_.size() && isHtmlSpace(s_[i])) ++i;
    return i;
  }

  std::size_t text(std::size_t i) {
    std::size_t j = s_.find('<', i);
    if (j == npos) return s_.size();
    if (s_.compare(j, 4, "<!--") == 0) {
      rewritten_ = true;
      // Copies the text between the previous comment, or the start, and this one.
      if (written_ != npos) out_.append(s_.substr(written_, j - written_));
      c_.state = State::HtmlCmt;
      return j + 4;
    }
    std::size_t k = j + 1;
    if (k < s_.size() && s_[k] == '/') ++k;
    // The text ends after "<" or "</", so whether this is a tag depends on the next text; tagOpen
    // decides.
    if (k == s_.size()) {
      c_.state = State::TagOpen;
      return k;
    }
    // Without a letter the '<' is plain text, as in "a < b". Scanning resumes right behind it, so
    // the second '<' of "<<b>" is still seen.
    if (!isAsciiLetter(s_[k])) return j + 1;
    bool end = s_[j + 1] == '/';
    std::size_t e = k;
    while (e < s_.size() && !isHtmlSpace(s_[e]) && s_[e] != '/' && s_[e] != '>') ++e;
    // An end tag opens no special content, so after its '>' the scanner is back in plain text.
    c_.element = end ? Element::None : elementFor(asciiLower(s_.substr(k, e - k)));
    c_.attr = AttrType::None;
    // TagName records that the name touches the end of the text, so that tagNameContinued can
    // refuse a text that would lengthen it.
    c_.state = e == s_.size() ? State::TagName : State::Tag;
    return e;
  }

  std::size_t tagOpen(std::size_t i) {
    // A letter or '/' here would complete the tag begun in an earlier text. With any other
    // character that '<' was plain text, and i is read again in the Text state.
    if (isAsciiLetter(s_[i]) || s_[i] == '/')
      return failAt("a tag name is split by an action or branch, which makes the context ambiguous");
    c_.state = State::Text;
    return i;
  }

  std::size_t tagNameContinued(std::size_t i) {
    if (!isHtmlSpace(s_[i]) && s_[i] != '/' && s_[i] != '>')
      return failAt("a tag name is split by an action or branch, which makes the context ambiguous");
    c_.state = State::Tag;
    return i;
  }

  // Handles the space between attributes. A '/' is skipped like a blank, so "<br/>" reaches its
  // '>'.
  std::size_t tag(std::size_t i) {
    while (i < s_.size() && (isHtmlSpace(s_[i]) || s_[i] == '/')) ++i;
    if (i == s_.size()) return i;
    if (s_[i] == '>') {
      enterContent();
      return i + 1;
    }
    if (s_[i] == '=') return failAt("expected space, attribute name, or end of tag, but got '='");
    std::size_t e = i;
    while (e < s_.size() && !isHtmlSpace(s_[e]) && s_[e] != '/' && s_[e] != '>' && s_[e] != '=') {
      char ch = s_[e];
      // A quote or '<' inside a name often comes from a value whose quotes do not match, as in `<a
      // href="x"">`, so it is reported rather than taken as part of the name.
      if (ch == '"' || ch == '\'' || ch == '<')
        return failAt(fmt::format("'{}' in attribute name: {:?}", ch, std::string(s_.substr(i, e - i + 1))));
      ++e;
    }
    c_.attr = attrTypeFor(c_.element, asciiLower(s_.substr(i, e - i)));
    // As with tag names, AttrName marks a name that touches the end of the text and must not be
    // continued by the next one.
    c_.state = e == s_.size() ? State::AttrName : State::AfterName;
    return e;
  }

  std::size_t attrNameContinued(std::size_t i) {
    if (!isHtmlSpace(s_[i]) && s_[i] != '/' && s_[i] != '>' && s_[i] != '=')
      return failAt("an attribute name is split by an action or branch, which makes the context ambiguous");
    c_.state = State::AfterName;
    return i;
  }

  std::size_t afterName(std::size_t i) {
    i = skipSpace(i);
    if (i == s_.size()) return i;
    if (s_[i] == '=') {
      c_.state = State::BeforeValue;
      return i + 1;
    }
    // An attribute without a value, such as `disabled`. The character at i belongs to what follows
    // and is read again by tag.
    c_.state = State::Tag;
    c_.attr = AttrType::None;
    return i;
  }

  std::size_t beforeValue(std::size_t i) {
    i = skipSpace(i);
    if (i == s_.size()) return i;
    switch (s_[i]) {
      case '"':
        enterValue(c_, Delim::Double);
        valueStart_ = i + 1;
        return i + 1;
      case '\'':
        enterValue(c_, Delim::Single);
        valueStart_ = i + 1;
        return i + 1;
      // An empty value, as in `<a href=>`. The '>' is left for tag, which closes the tag.
      case '>':
        c_.state = State::Tag;
        c_.attr = AttrType::None;
        return i;
      default:
        // In an unquoted value this character is already part of the value, so it is not skipped.
        enterValue(c_, Delim::Space);
        valueStart_ = i;
        return i;
    }
  }

 private:
  // Starts the content from a fresh Context. The element is kept because elementContent needs it
  // to find the matching end tag.
  void enterContent() {
    Element e = c_.element;
    c_ = Context{};
    c_.element = e;
    switch (e) {
      case Element::Script: c_.state = State::Js; break;
      case Element::Style: c_.state = State::Css; break;
      case Element::ScriptData:
      case Element::Textarea:
      case Element::Title: c_.state = State::Rcdata; break;
      case Element::None: c_.state = State::Text; break;
    }
  }

  std::size_t htmlComment(std::size_t i) {
    std::size_t e = s_.find("-->", i);
    if (e == npos) return s_.size();
    c_.state = State::Text;
    // Output resumes behind the comment; text or run copies from here.
    written_ = e + 3;
    return e + 3;
  }

  // Finds the closing delimiter first and gives inner just the part before it. A string left open
  // in the script of an attribute therefore cannot carry the scan past the attribute's end.
  std::size_t attrValue(std::size_t i) {
    std::size_t e;
    switch (c_.delim) {
      case Delim::Double: e = s_.find('"', i); break;
      case Delim::Single: e = s_.find('\'', i); break;
      default: e = s_.find_first_of(" \t\n\f\r>", i); break;
    }
    std::size_t end = e == npos ? s_.size() : e;
    std::string_view seg = s_.substr(i, end - i);
    if (c_.state != State::Attr) {
      // A browser decodes references before it reads the value as a URL, script or style, so the
      // machines must see the decoded text: "&#39;" in an onclick opens a JavaScript string.
      if (seg.find('&') != npos) {
        std::string decoded = decodeRefs(seg);
        if (!inner(decoded, e == npos)) return npos;
      } else if (!inner(seg, e == npos)) {
        return npos;
      }
      // Noted when the value breaks off after something like "&am", which the following output
      // could complete. The test needs the undecoded text.
      c_.afterRef = e == npos && endsInPartialRef(seg);
    }
    if (e == npos) return s_.size();
    // A type that isJsType rejects turns the script's content into data. The value can be judged
    // only if it lies wholly in this text, hence the test of valueStart_.
    if (c_.attr == AttrType::ScriptType && valueStart_ != npos && !isJsType(s_.substr(valueStart_, e - valueStart_)))
      c_.element = Element::ScriptData;
    Element el = c_.element;
    bool quoted = c_.delim != Delim::Space;
    // State of this value must not reach the next attribute; the element is put back since it is
    // needed at the '>'.
    c_ = Context{};
    c_.state = State::Tag;
    c_.element = el;
    valueStart_ = npos;
    // A closing quote is skipped, while the blank or '>' that ends an unquoted value is left for
    // tag.
    return e + (quoted ? 1 : 0);
  }

  // The end tag is looked for before the content is scanned, because HTML ends the element there
  // whatever the script is doing: "</script>" inside a JavaScript string still closes it.
  std::size_t elementContent(std::size_t i) {
    std::size_t e = indexEndTag(s_, i, endTagName(c_.element));
    std::size_t end = e == npos ? s_.size() : e;
    if (c_.state != State::Rcdata && !inner(s_.substr(i, end - i), e == npos)) return npos;
    if (e == npos) return s_.size();
    c_ = Context{};
    // Returns the index of the "</", so the end tag itself is read as a tag in the Text state.
    return e;
  }

  // Runs the URL, JavaScript or CSS machine over seg. `open`: the text ends inside it,
  // so an action follows and half-finished escapes are ambiguous.
  bool inner(std::string_view seg, bool open) {
    // Both flags describe the current segment alone. If one is still set where an action follows,
    // the checks at the end refuse the text, so nothing has to be carried over.
    pendingEscape_ = false;
    inClass_ = false;
    std::size_t i = 0;
    while (i < seg.size()) {
      std::size_t j;
      switch (c_.state) {
        case State::Url: j = url(seg, i, 0); break;
        case State::Srcset:
        // A srcset or plain attribute has no inner states to follow, so the segment is taken
        // whole.
        case State::Attr: j = seg.size(); break;
        case State::Js: j = js(seg, i); break;
        case State::JsDqStr: j = quoted(seg, i, '"', State::Js); break;
        case State::JsSqStr: j = quoted(seg, i, '\'', State::Js); break;
        case State::JsTmplLit: j = jsTemplate(seg, i); break;
        case State::JsRegexp: j = jsRegexp(seg, i); break;
        case State::JsBlockCmt:
        case State::CssBlockCmt: {
          std::size_t e = seg.find("*/", i);
          if (e == npos) {
            j = seg.size();
          } else {
            c_.state = c_.state == State::JsBlockCmt ? State::Js : State::Css;
            j = e + 2;
          }
          break;
        }
        case State::JsLineCmt:
        case State::CssLineCmt: {
          std::size_t e = lineEnd(seg, i);
          if (e == npos) {
            j = seg.size();
          } else {
            c_.state = c_.state == State::JsLineCmt ? State::Js : State::Css;
            // The line break itself is not consumed; the JavaScript or CSS machine reads it next.
            j = e;
          }
          break;
        }
        case State::Css: j = css(seg, i); break;
        case State::CssDqStr: j = quoted(seg, i, '"', State::Css); break;
        case State::CssSqStr: j = quoted(seg, i, '\'', State::Css); break;
        case State::CssDqUrl: j = url(seg, i, '"'); break;
        case State::CssSqUrl: j = url(seg, i, '\''); break;
        case State::CssUrl: j = url(seg, i, ')'); break;
        default: return fail("internal error: unexpected state in attribute or element");
      }
      if (j == npos) return false;
      i = j;
    }
    if (open) {
      // A backslash at the very end would escape the first character of the action's output.
      if (pendingEscape_) return fail("an unfinished escape sequence is followed by an action");
      if (inClass_) return fail("an unfinished JavaScript regexp character class is followed by an action");
    }
    return true;
  }

  static std::size_t lineEnd(std::string_view s, std::size_t i) {
    for (; i < s.size(); ++i) {
      if (s[i] == '\n' || s[i] == '\r') return i;
      // These are U+2028 and U+2029 in UTF-8, which end a line in JavaScript.
      if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) return i;
    }
    return npos;
  }

  // A URL (of an attribute, or inside CSS url() ending at `close`).
  std::size_t url(std::string_view seg, std::size_t i, char close) {
    for (; i < seg.size(); ++i) {
      char ch = seg[i];
      if (close && ch == close) {
        c_.state = State::Css;
        c_.urlPart = UrlPart::None;
        return i + 1;
      }
      // In a quoted CSS URL a backslash escapes the next character, so an escaped quote does not
      // close it.
      if (close && close != ')' && ch == '\\') {
        if (i + 1 >= seg.size()) pendingEscape_ = true;
        ++i;
        continue;
      }
      switch (c_.urlPart) {
        case UrlPart::None:
        case UrlPart::Data:
          if (ch == ':') {
            if (c_.urlPart == UrlPart::Data)
              return failAt("a URL scheme would be made from data: text adds ':' after an action");
            c_.urlPart = schemeAllowed(seg, i) ? UrlPart::PreQuery : UrlPart::BadScheme;
          } else if (ch == '?' || ch == '#') {
            c_.urlPart = UrlPart::QueryOrFrag;
          } else if (!isSchemeChar(ch) && !isHtmlSpace(ch) && static_cast<unsigned char>(ch) >= 0x20) {
            // A character that cannot be in a scheme, such as '/', settles that there is none. The
            // ':' in "/a:b" is then part of the path.
            c_.urlPart = UrlPart::PreQuery;
          }
          break;
        case UrlPart::PreQuery:
        case UrlPart::Unknown:
          if (ch == '?' || ch == '#') c_.urlPart = UrlPart::QueryOrFrag;
          break;
        case UrlPart::QueryOrFrag:
        case UrlPart::BadScheme: break;
      }
    }
    return seg.size();
  }

  // Whether the scheme that ends at seg[colon] is one a URL of ours may have. Browsers
  // drop tabs and line breaks inside a URL, so they do not end the scheme here.
  static bool schemeAllowed(std::string_view seg, std::size_t colon) {
    // Walks back from the ':' to where the scheme begins. "HTTPS:" is accepted as "https", while
    // "java", a line break and "script:" are joined to "javascript" and refused.
    std::size_t j = colon;
    while (j > 0 && (isSchemeChar(seg[j - 1]) || seg[j - 1] == '\t' || seg[j - 1] == '\n' || seg[j - 1] == '\r')) --j;
    std::string scheme;
    for (char ch : seg.substr(j, colon - j))
      if (ch != '\t' && ch != '\n' && ch != '\r') scheme += asciiLower(ch);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
  }

  // Reads a JavaScript or CSS string up to its quote; `back` is the state to return to and also
  // tells the two languages apart.
  std::size_t quoted(std::string_view seg, std::size_t i, char quote, State back) {
    bool css = back == State::Css;
    for (; i < seg.size(); ++i) {
      char ch = seg[i];
      if (ch == '\\') {
        if (i + 1 >= seg.size()) pendingEscape_ = true;
        ++i;
        continue;
      }
      // CSS ends an unclosed string at a line break, so the rest is read as CSS again.
      if (ch == quote || (css && (ch == '\n' || ch == '\r' || ch == '\f'))) {
        c_.state = back;
        // A string is a complete operand, so a following '/' divides.
        c_.jsCtx = JsCtx::DivOp;
        return i + 1;
      }
    }
    return seg.size();
  }

  std::size_t jsTemplate(std::string_view seg, std::size_t i) {
    for (; i < seg.size(); ++i) {
      char ch = seg[i];
      if (ch == '\\') {
        if (i + 1 >= seg.size()) pendingEscape_ = true;
        ++i;
        continue;
      }
      if (ch == '`') {
        c_.state = State::Js;
        c_.jsCtx = JsCtx::DivOp;
        return i + 1;
      }
      if (ch == '$') {
        // A '{' at the start of the next text would turn this '$' into a substitution; pending
        // lets run notice that.
        if (i + 1 == seg.size()) {
          c_.pending = '$';
          return seg.size();
        }
        if (seg[i + 1] == '{') {
          // Each open substitution needs its own slot in braces, whose size is fixed.
          if (c_.litDepth >= kMaxTemplateLiteralNesting)
            return failAt("JavaScript template literals nested too deeply");
          // The new level starts with no open braces. In `${ {a:1}.a }` the inner pair counts to 1
          // and back to 0, so the last '}' ends the substitution.
          c_.braces[c_.litDepth++] = 0;
          c_.state = State::Js;
          c_.jsCtx = JsCtx::Regexp;
          return i + 2;
        }
      }
    }
    return seg.size();
  }

  std::size_t jsRegexp(std::string_view seg, std::size_t i) {
    for (; i < seg.size(); ++i) {
      char ch = seg[i];
      if (ch == '\\') {
        if (i + 1 >= seg.size()) pendingEscape_ = true;
        ++i;
      } else if (ch == '[') {
        // Inside a character class a '/' does not end the regexp: /[/]/ is a single literal.
        inClass_ = true;
      } else if (ch == ']') {
        inClass_ = false;
      } else if (ch == '/' && !inClass_) {
        c_.state = State::Js;
        c_.jsCtx = JsCtx::DivOp;
        return i + 1;
      }
    }
    return seg.size();
  }

  bool atLineStart(std::string_view seg, std::size_t i) const {
    while (i > 0) {
      char ch = seg[i - 1];
      if (ch == '\n' || ch == '\r') return true;
      if (ch != ' ' && ch != '\t') return false;
      --i;
    }
    return false;
  }

  // No full parser: jsCtx merely records whether a '/' after the last token would divide or start
  // a regexp. In `x = a / b` the '=' sets Regexp and the `a` sets DivOp, so the '/' divides.
  // Tokens that stay in the Js state continue the loop; a change of state returns to inner.
  std::size_t js(std::string_view seg, std::size_t i) {
    while (i < seg.size()) {
      char ch = seg[i];
      switch (ch) {
        // Blanks and line breaks leave jsCtx as the last token set it.
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '\f':
        case '\v': ++i; continue;
        case '"': c_.state = State::JsDqStr; return i + 1;
        case '\'': c_.state = State::JsSqStr; return i + 1;
        case '`': c_.state = State::JsTmplLit; return i + 1;
        case '/':
          if (i + 1 < seg.size() && seg[i + 1] == '/') {
            c_.state = State::JsLineCmt;
            return i + 2;
          }
          if (i + 1 < seg.size() && seg[i + 1] == '*') {
            c_.state = State::JsBlockCmt;
            return i + 2;
          }
          // The next text could turn this '/' into the start of a comment, so run must check its
          // first character.
          if (i + 1 == seg.size()) c_.pending = '/';
          switch (c_.jsCtx) {
            case JsCtx::DivOp:
              // A division needs a right operand, so another '/' would start a regexp.
              c_.jsCtx = JsCtx::Regexp;
              ++i;
              continue;
            case JsCtx::Regexp: c_.state = State::JsRegexp; return i + 1;
            case JsCtx::Unknown:
              return failAt("'/' could start a division or a regexp, which makes the context ambiguous");
          }
          break;
        case '{':
          if (c_.litDepth > 0) ++c_.braces[c_.litDepth - 1];
          c_.jsCtx = JsCtx::Regexp;
          ++i;
          continue;
        case '}':
          if (c_.litDepth > 0) {
            // With no brace open at this level, the '}' belongs to the "${", and the template
            // literal goes on.
            if (c_.braces[c_.litDepth - 1] == 0) {
              --c_.litDepth;
              c_.state = State::JsTmplLit;
              return i + 1;
            }
            --c_.braces[c_.litDepth - 1];
          }
          c_.jsCtx = JsCtx::Regexp;
          ++i;
          continue;
        // These end an operand, as in `(a) / b`.
        case ')':
        case ']':
          c_.jsCtx = JsCtx::DivOp;
          ++i;
          continue;
        case '<':
          // Browsers treat "<!--" in a script as the start of a one-line comment.
          if (seg.compare(i, 4, "<!--") == 0) {
            c_.state = State::JsLineCmt;
            return i + 4;
          }
          c_.jsCtx = JsCtx::Regexp;
          ++i;
          continue;
        case '-':
          // "-->" is a comment only when nothing but blanks precede it on its line. In `x-->0` it
          // is a decrement and a comparison, which the code below handles.
          if (seg.compare(i, 3, "-->") == 0 && atLineStart(seg, i)) {
            c_.state = State::JsLineCmt;
            return i + 3;
          }
          [[fallthrough]];
        case '+':
          // After "++" or "--" a '/' is taken as a division, as in `a++ / b`; a single sign still
          // waits for its operand.
          if (i + 1 < seg.size() && seg[i + 1] == ch) {
            c_.jsCtx = JsCtx::DivOp;
            i += 2;
          } else {
            c_.jsCtx = JsCtx::Regexp;
            ++i;
          }
          continue;
        case '.':
          if (i + 1 < seg.size() && base::isAsciiDigit(seg[i + 1])) break;  // a number
          c_.jsCtx = JsCtx::Regexp;
          ++i;
          continue;
        default: break;
      }
      // Reads a whole word or number. A '.' is taken in only after a leading digit, so "1.5" is
      // one token while "a.b" is read as a name, a dot and a name.
      if (isJsWordChar(ch) || ch == '.') {
        std::size_t e = i + 1;
        while (e < seg.size() && (isJsWordChar(seg[e]) || (seg[e] == '.' && base::isAsciiDigit(ch)))) ++e;
        c_.jsCtx = isRegexpKeyword(seg.substr(i, e - i)) ? JsCtx::Regexp : JsCtx::DivOp;
        i = e;
        continue;
      }
      // Other punctuation, such as '=', ',' or '(', leaves an operand expected.
      c_.jsCtx = JsCtx::Regexp;
      ++i;
    }
    return seg.size();
  }

  // Follows CSS just far enough to know whether a position lies in a value, string, comment or
  // url().
  std::size_t css(std::string_view seg, std::size_t i) {
    for (; i < seg.size(); ++i) {
      char ch = seg[i];
      switch (ch) {
        case '/':
          if (i + 1 < seg.size() && seg[i + 1] == '*') {
            c_.state = State::CssBlockCmt;
            return i + 2;
          }
          if (i + 1 < seg.size() && seg[i + 1] == '/') {
            c_.state = State::CssLineCmt;
            return i + 2;
          }
          if (i + 1 == seg.size()) c_.pending = '/';
          break;
        case '"': c_.state = State::CssDqStr; return i + 1;
        case '\'': c_.state = State::CssSqStr; return i + 1;
        case '\\':
          if (i + 1 >= seg.size()) pendingEscape_ = true;
          ++i;
          break;
        case 'u':
        case 'U':
          // The character before must not belong to an identifier, otherwise "curl(" or "my-url("
          // would be taken for url().
          if ((i == 0 || !(isAsciiAlnum(seg[i - 1]) || seg[i - 1] == '-' || seg[i - 1] == '_')) &&
              base::equalsIgnoreCase(seg.substr(i, 4), "url(")) {
            std::size_t j = i + 4;
            while (j < seg.size() && isHtmlSpace(seg[j])) ++j;
            // Each url() is a new URL whose scheme has yet to be seen. Blanks before the quote are
            // skipped above, since the quote decides which character ends the URL.
            c_.urlPart = UrlPart::None;
            if (j < seg.size() && seg[j] == '"') {
              c_.state = State::CssDqUrl;
              return j + 1;
            }
            if (j < seg.size() && seg[j] == '\'') {
              c_.state = State::CssSqUrl;
              return j + 1;
            }
            c_.state = State::CssUrl;
            return j;
          }
          break;
        default: break;
      }
    }
    return seg.size();
  }

  Context& c_;
  std::string_view s_;
  std::string& out_;
  std::string& error_;
  // Start of the part of s_ not yet copied to out_; it has an effect only once a comment has been
  // met.
  std::size_t written_ = 0;
  // Start of the current attribute value in s_, or npos if it began in an earlier text.
  std::size_t valueStart_ = npos;
  bool rewritten_ = false;
  // Set when a backslash is the last character of a segment.
  bool pendingEscape_ = false;
  bool inClass_ = false;
};

}  // namespace

// Moves c in place, even when the scan fails partway. If rewritten is false, s stands unchanged;
// after a failure it is false although out may already hold some text.
bool scanText(Context& c, std::string_view s, std::string& out, bool& rewritten, std::string& error) {
  rewritten = false;
  Scanner scanner(c, s, out, error);
  return scanner.run(rewritten);
}

// Needs c.attr to be set beforehand, as the attribute's type picks the machine that reads the
// value.
void enterValue(Context& c, Delim d) {
  c.delim = d;
  c.urlPart = UrlPart::None;
  // A script attribute begins where a statement may begin, so a leading '/' starts a regexp.
  c.jsCtx = JsCtx::Regexp;
  c.litDepth = 0;
  c.braces = {};
  switch (c.attr) {
    case AttrType::Script: c.state = State::Js; break;
    case AttrType::Style: c.state = State::Css; break;
    case AttrType::Url: c.state = State::Url; break;
    case AttrType::Srcset: c.state = State::Srcset; break;
    case AttrType::None:
    case AttrType::ScriptType:
    case AttrType::Srcdoc: c.state = State::Attr; break;
  }
}

}  // namespace zarvo::tmpl
