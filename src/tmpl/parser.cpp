/*
 * Turns template source into syntax trees in two layers. A lexer cuts the text into tokens on
 * demand, switching between plain text and the inside of an action, and a recursive descent parser
 * pulls them through a small look-ahead buffer and builds nodes. A list of nodes reports to its
 * caller through shared members that record what ended it and where. Bodies of defined templates
 * become trees of their own beside the main one. A false return means that an error has been
 * stored and the parse must be abandoned, because scope and depth are not restored on that path.
 */
#include "tmpl/parser.hpp"

#include "base/text.hpp"
#include "tmpl/text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

namespace zarvo::tmpl {

using namespace ast;

namespace {

// Kinds starting with Kw are reserved words. parseOperand refuses them, so no function can be
// called by such a name.
enum class Tok : std::uint8_t {
  Eof,
  Text,
  LeftDelim,
  RightDelim,
  Ident,
  Field,
  Variable,
  Dot,
  String,
  Char,
  Number,
  Bool,
  Nil,
  LParen,
  RParen,
  Pipe,
  Declare,
  Assign,
  Comma,
  KwBlock,
  KwBreak,
  KwContinue,
  KwDefine,
  KwElse,
  KwEnd,
  KwIf,
  KwRange,
  KwTemplate,
  KwWith,
  Error,
};

// One lexed piece of the source. pos is a byte offset, and text is a view into the source with its
// markers kept: the quotes of a string, the dot of a field, the $ of a variable. The source must
// therefore outlive the token. spaceBefore lets the parser tell `.A.B`, one operand with two
// fields, from `.A .B`, two operands.
struct Token {
  Tok t = Tok::Eof;
  std::uint32_t pos = 0;
  std::string_view text;
  bool spaceBefore = false;
};

// Delimiters get fixed words, so a trimming "-}}" is also shown as "}}" in messages.
std::string describe(const Token& t) {
  switch (t.t) {
    case Tok::Eof: return "EOF";
    case Tok::Text: return "text";
    case Tok::LeftDelim: return "\"{{\"";
    case Tok::RightDelim: return "\"}}\"";
    default: return fmt::format("{:?}", std::string(t.text));
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
using base::isAsciiDigit;
// Bytes from 0x80 up count as letters, so UTF-8 names are accepted byte by byte, without a check
// of the character they form. The cast matters where char is signed, since such bytes would
// compare as negative.
bool isIdentStart(char c) { return base::isAsciiLetter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool isIdentChar(char c) { return isIdentStart(c) || isAsciiDigit(c); }

// Called for bare words alone: in `.end` or `$if` the word has already been taken as part of a
// field or variable. true and false share one kind, and parseOperand tells them apart by their
// text.
Tok keyword(std::string_view w) {
  static constexpr std::pair<std::string_view, Tok> table[] = {
      {"block", Tok::KwBlock},   {"break", Tok::KwBreak}, {"continue", Tok::KwContinue},
      {"define", Tok::KwDefine}, {"else", Tok::KwElse},   {"end", Tok::KwEnd},
      {"if", Tok::KwIf},         {"range", Tok::KwRange}, {"template", Tok::KwTemplate},
      {"with", Tok::KwWith},     {"nil", Tok::Nil},       {"true", Tok::Bool},
      {"false", Tok::Bool},
  };
  for (auto& [name, tok] : table)
    if (name == w) return tok;
  return Tok::Ident;
}

// Splits the source into text, delimiters and the tokens of actions. Comments and trim
// markers are handled here: they never reach the parser.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  Token next() {
    if (inAction_) return lexAction();
    return lexText();
  }
  const std::string& error() const { return error_; }

 private:
  // Stores the message and jumps to the end in text mode, so a call after an Error token yields
  // Eof. Look-ahead past an error thus stays harmless, and error_ still holds that token's message
  // when lexError reads it.
  Token fail(std::uint32_t pos, std::string msg) {
    error_ = std::move(msg);
    pos_ = s_.size();
    inAction_ = false;
    return Token{Tok::Error, pos, {}, false};
  }

  // A trim marker needs a blank after the dash, so `{{- 3}}` trims while `{{-3}}` holds the number
  // -3.
  static bool leftTrimAt(std::string_view s, std::size_t i) {
    return i + 3 < s.size() && s[i + 2] == '-' && isSpace(s[i + 3]);
  }

  // Yields the text up to the next "{{" and, on the following call, the delimiter itself. It loops
  // because trimming can leave no text and comments give no token. For `a {{- .X}}` the first call
  // returns "a" and puts pos_ on the braces; the second returns LeftDelim and enters the action.
  Token lexText() {
    while (true) {
      if (pos_ >= s_.size()) return Token{Tok::Eof, static_cast<std::uint32_t>(s_.size())};
      std::size_t start = pos_;
      std::size_t i = s_.find("{{", pos_);
      if (i == std::string_view::npos) i = s_.size();
      std::size_t end = i;
      // A trim requested by the preceding delimiter covers just this stretch of text, so the flag
      // is cleared even when two actions touch.
      if (trimNext_) {
        while (start < end && isSpace(s_[start])) ++start;
        trimNext_ = false;
      }
      if (i < s_.size() && leftTrimAt(s_, i))
        while (end > start && isSpace(s_[end - 1])) --end;
      if (pos_ < i) {
        pos_ = i;
        if (start < end) return Token{Tok::Text, static_cast<std::uint32_t>(start), s_.substr(start, end - start)};
        continue;
      }
      // At "{{".
      std::size_t p = i + 2;
      // Skips the dash and the one blank behind it. p stays within the source because leftTrimAt
      // checked four characters; a start past the end would make compare throw.
      if (leftTrimAt(s_, i)) p += 2;
      if (s_.compare(p, 2, "/*") == 0) {
        std::size_t close = s_.find("*/", p + 2);
        if (close == std::string_view::npos) return fail(static_cast<std::uint32_t>(i), "unclosed comment");
        std::size_t q = close + 2;
        if (s_.compare(q, 2, "}}") == 0) {
          pos_ = q + 2;
        } else if (s_.compare(q, 4, " -}}") == 0) {
          // The end of a trimming comment is matched exactly, so a second space before the dash is
          // refused.
          pos_ = q + 4;
          trimNext_ = true;
        } else {
          return fail(static_cast<std::uint32_t>(i), "comment ends before closing delimiter");
        }
        continue;
      }
      pos_ = p;
      inAction_ = true;
      // Kept for an unclosed action, whose error points at its opening braces instead of the end
      // of the source.
      actionStart_ = static_cast<std::uint32_t>(i);
      return Token{Tok::LeftDelim, static_cast<std::uint32_t>(i), s_.substr(i, 2)};
    }
  }

  // Reads one token inside an action. The closing delimiters are tested first, so that the dash of
  // ` -}}` is not refused as a stray character. Blanks, line breaks included, are skipped but
  // remembered in spaceBefore.
  Token lexAction() {
    bool space = false;
    while (pos_ < s_.size() && isSpace(s_[pos_])) {
      ++pos_;
      space = true;
    }
    auto at = static_cast<std::uint32_t>(pos_);
    if (pos_ >= s_.size()) return fail(actionStart_, "unclosed action");
    if (s_.compare(pos_, 2, "}}") == 0) {
      pos_ += 2;
      inAction_ = false;
      return Token{Tok::RightDelim, at, s_.substr(at, 2), space};
    }
    // The dash counts as a trim marker when a blank stands before it, as in `{{.X -}}`. trimNext_
    // carries the request over to lexText.
    if (space && s_.compare(pos_, 3, "-}}") == 0) {
      pos_ += 3;
      inAction_ = false;
      trimNext_ = true;
      return Token{Tok::RightDelim, at, s_.substr(at, 3), space};
    }
    char c = s_[pos_];
    auto single = [&](Tok t) {
      ++pos_;
      return Token{t, at, s_.substr(at, 1), space};
    };
    switch (c) {
      case '(': return single(Tok::LParen);
      case ')': return single(Tok::RParen);
      case '|': return single(Tok::Pipe);
      case ',': return single(Tok::Comma);
      case '=': return single(Tok::Assign);
      case ':':
        if (s_.compare(pos_, 2, ":=") == 0) {
          pos_ += 2;
          return Token{Tok::Declare, at, s_.substr(at, 2), space};
        }
        return fail(at, "expected :=");
      case '"': return lexQuoted(at, space, '"', Tok::String);
      case '\'': return lexQuoted(at, space, '\'', Tok::Char);
      case '`': {
        std::size_t close = s_.find('`', pos_ + 1);
        if (close == std::string_view::npos) return fail(at, "unterminated raw quoted string");
        pos_ = close + 1;
        return Token{Tok::String, at, s_.substr(at, pos_ - at), space};
      }
      // A lone `$` is a valid name: it is the variable each template body starts with.
      case '$': {
        std::size_t p = pos_ + 1;
        while (p < s_.size() && isIdentChar(s_[p])) ++p;
        pos_ = p;
        return Token{Tok::Variable, at, s_.substr(at, p - at), space};
      }
      case '.': {
        // What follows the dot decides: `.5` is a number, `.Name` a field, and otherwise the dot
        // stands alone. A field ends at the next dot, so the path `.A.B` arrives as two Field
        // tokens for parseOperand to join.
        if (pos_ + 1 < s_.size() && isAsciiDigit(s_[pos_ + 1])) return lexNumber(at, space);
        if (pos_ + 1 < s_.size() && isIdentStart(s_[pos_ + 1])) {
          std::size_t p = pos_ + 1;
          while (p < s_.size() && isIdentChar(s_[p])) ++p;
          pos_ = p;
          return Token{Tok::Field, at, s_.substr(at, p - at), space};
        }
        return single(Tok::Dot);
      }
      default: break;
    }
    // A sign belongs to a number when a digit or point follows it. Other uses of `+` and `-` fall
    // through to the error at the end.
    if (isAsciiDigit(c) ||
        ((c == '-' || c == '+') && pos_ + 1 < s_.size() && (isAsciiDigit(s_[pos_ + 1]) || s_[pos_ + 1] == '.')))
      return lexNumber(at, space);
    if (isIdentStart(c)) {
      std::size_t p = pos_;
      while (p < s_.size() && isIdentChar(s_[p])) ++p;
      pos_ = p;
      auto word = s_.substr(at, p - at);
      return Token{keyword(word), at, word, space};
    }
    return fail(at, fmt::format("unexpected {:?} in command", std::string(1, c)));
  }

  // Finds the closing quote without judging the escapes, which unquote does later. The token keeps
  // both quotes, so callers can cut one character from each end.
  Token lexQuoted(std::uint32_t at, bool space, char quote, Tok t) {
    std::size_t p = pos_ + 1;
    while (true) {
      if (p >= s_.size() || s_[p] == '\n')
        return fail(at, quote == '"' ? "unterminated quoted string" : "unterminated character constant");
      if (s_[p] == '\\') {
        // Steps over the backslash and the character after it, so an escaped quote does not end
        // the literal. p may pass the end here, which the bounds test at the top of the loop
        // catches before s_[p] is read.
        p += 2;
        continue;
      }
      if (s_[p] == quote) break;
      ++p;
    }
    pos_ = p + 1;
    return Token{t, at, s_.substr(at, pos_ - at), space};
  }

  // Takes the longest run that could be a number and leaves the judging to parseNumber, so `12ab`
  // becomes one bad number rather than two tokens.
  Token lexNumber(std::uint32_t at, bool space) {
    std::size_t p = pos_;
    if (s_[p] == '+' || s_[p] == '-') ++p;
    bool hex = p + 1 < s_.size() && s_[p] == '0' && (s_[p + 1] == 'x' || s_[p + 1] == 'X');
    while (p < s_.size()) {
      char c = s_[p];
      if (isIdentChar(c) || c == '.') {
        ++p;
        continue;
      }
      // A sign continues the number behind an exponent letter: e in decimal, p in hex, where e is
      // a digit. So `1e-3` is one token, but `0x1e-3` stops after `0x1e`. The previous character
      // exists because the first digit or point has been consumed by now.
      char prev = s_[p - 1];
      bool expSign = (c == '+' || c == '-') && (hex ? (prev == 'p' || prev == 'P') : (prev == 'e' || prev == 'E'));
      if (expSign) {
        ++p;
        continue;
      }
      break;
    }
    pos_ = p;
    return Token{Tok::Number, at, s_.substr(at, p - at), space};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool inAction_ = false;
  bool trimNext_ = false;
  std::uint32_t actionStart_ = 0;
  std::string error_;
};

// Decodes the body of a "..." or '...' literal: \a \b \f \n \r \t \v \\, the
// literal's own quote, \xHH (one byte), \uHHHH and \UHHHHHHHH (a code point, written as
// UTF-8; surrogates and values past U+10FFFF refused) and \OOO (three octal digits, one
// byte). False on any other escape or an unescaped quote.
bool unquote(std::string_view body, char quote, std::string& out) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      if (c == quote) return false;
      out += c;
      continue;
    }
    if (++i >= body.size()) return false;
    char e = body[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'':
      case '"':
        // A quote can be escaped just in its own kind of literal: `\'` is refused between double
        // quotes.
        if (e != quote) return false;
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // i stands on the letter, so the digits occupy i + 1 to i + n, and i + n must be a valid
        // index. Eight hex digits fill v exactly, so it cannot overflow.
        if (i + n >= body.size()) return false;
        std::uint32_t v = 0;
        for (int k = 1; k <= n; ++k) {
          int d = base::hexDigitValue(body[i + k]);
          if (d < 0) return false;
          v = v * 16 + static_cast<std::uint32_t>(d);
        }
        i += n;
        if (e == 'x')
          out += static_cast<char>(v);
        else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
          appendUtf8(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Here i is on the first of the three digits, unlike in the hex case. `\101` gives 1*64
          // + 0*8 + 1 = 65, while `\400` gives 256, which does not fit a byte and is refused.
          if (i + 2 >= body.size()) return false;
          std::uint32_t v = 0;
          for (int k = 0; k < 3; ++k) {
            char d = body[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + static_cast<std::uint32_t>(d - '0');
          }
          if (v > 255) return false;
          out += static_cast<char>(v);
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

// Number literal: integers in decimal, hex (0x), octal (0o or a leading 0) and binary
// (0b), with optional '_' separators; anything with a fraction or exponent is a double.
bool parseNumber(std::string_view text, Value& out) {
  // Works on a copy, since from_chars would stop at an underscore. Where the underscores stand is
  // not checked: `1__0` reads as 10.
  std::string t;
  t.reserve(text.size());
  for (char c : text)
    if (c != '_') t += c;
  if (t.empty()) return false;
  bool neg = false;
  std::size_t p = 0;
  // from_chars accepts neither a leading `+` nor a `0x`, so sign and prefix are taken off first
  // and the sign is applied to the result.
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    p = 1;
  }
  std::string_view body(t.data() + p, t.size() - p);
  if (body.empty()) return false;
  int base = 10;
  std::string_view digits = body;
  bool isFloat = false;
  if (body.size() > 1 && body[0] == '0') {
    char k = body[1];
    if (k == 'x' || k == 'X')
      base = 16, digits = body.substr(2);
    else if (k == 'o' || k == 'O')
      base = 8, digits = body.substr(2);
    else if (k == 'b' || k == 'B')
      base = 2, digits = body.substr(2);
  }
  // e is a hex digit, so a hex float is known by its point or p, a decimal one by its point or e.
  // A leading 0 means octal once a float is ruled out: `010` is 8, `0.5` is a double, and `08`
  // fails because 8 is no octal digit.
  if (base == 16) {
    isFloat = digits.find_first_of(".pP") != std::string_view::npos;
  } else if (base == 10) {
    isFloat = body.find_first_of(".eE") != std::string_view::npos;
    if (!isFloat && body.size() > 1 && body[0] == '0') base = 8, digits = body.substr(1);
  }
  if (digits.empty()) return false;
  if (!isFloat) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ptr != digits.data() + digits.size()) return false;
    // On overflow from_chars still moves ptr past the digits, so the test above passes and the
    // range is judged here. Negative numbers reach one further: -9223372036854775808 stays an
    // integer, while 9223372036854775808 becomes a double. That fallback exists for decimal alone.
    if (ec == std::errc::result_out_of_range || v > static_cast<std::uint64_t>(INT64_MAX) + (neg ? 1u : 0u)) {
      if (base != 10) return false;
      isFloat = true;
    } else {
      // Subtracting in unsigned arithmetic also covers the smallest integer: for v = 2^63 the
      // result is 2^63 again, which converts to INT64_MIN. Negating a signed value would overflow
      // there.
      out = Value(neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v));
      return true;
    }
  }
  double d = 0;
  std::from_chars_result r;
  if (base == 16)
    r = std::from_chars(digits.data(), digits.data() + digits.size(), d, std::chars_format::hex);
  else if (base == 10)
    r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  else
    return false;
  // The whole literal must be used up, so `1e` and `1.2.3` are refused although from_chars reads a
  // number from their start.
  std::string_view used = base == 16 ? digits : body;
  if (r.ptr != used.data() + used.size()) return false;
  if (r.ec == std::errc::result_out_of_range) return false;
  out = Value(neg ? -d : d);
  return true;
}

// Good for a single run, which uses up the lexer and moves the trees out. lookup_ is a reference,
// so the function object must live as long as the parser.
class Parser {
 public:
  // The source pointer must not be null. lex_ is built from *src_, so src_ has to stay declared
  // before lex_: members are initialized in the order of their declaration.
  Parser(std::string name, std::shared_ptr<const std::string> src, const FunctionLookup& lookup)
      : name_(std::move(name)), src_(std::move(src)), lex_(*src_), lookup_(lookup) {}

  base::Result<std::vector<std::unique_ptr<Tree>>> run() {
    auto main = newTree(name_);
    trees_.push_back(nullptr);  // the main tree goes first once complete
    vars_ = {"$"};
    bool ok = parseList(main->root, true);
    if (!ok) return std::unexpected(base::Error{error_});
    trees_[0] = std::move(main);
    return std::move(trees_);
  }

 private:
  enum class Stop { Eof, End, Else };

  // name is the tree's own, while parseName is the one given to the whole parse. The two can
  // differ for a defined template.
  std::unique_ptr<Tree> newTree(std::string name) {
    auto t = std::make_unique<Tree>();
    t->name = std::move(name);
    t->parseName = name_;
    t->source = src_;
    return t;
  }

  // Keeps the first message; a later call changes nothing. The constant result lets a caller
  // report and leave in one statement.
  bool fail(std::uint32_t pos, std::string_view msg) {
    if (error_.empty()) error_ = fmt::format("template: {}:{}: {}", name_, position(*src_, pos), msg);
    return false;
  }

  // Takes buffered tokens before asking the lexer and shifts the rest down. A reference from peek
  // names a slot, so after this call it shows another token; code that needs the old one must hold
  // a copy, as parseAction does.
  Token next() {
    if (count_ > 0) {
      Token t = buf_[0];
      for (int i = 1; i < count_; ++i) buf_[i - 1] = buf_[i];
      --count_;
      return t;
    }
    return lex_.next();
  }
  // k may be at most 3, the last index of buf_. parsePipe goes that far for `$i, $v :=`.
  const Token& peek(int k = 0) {
    while (count_ <= k) buf_[count_++] = lex_.next();
    return buf_[k];
  }
  bool lexError(const Token& t) { return fail(t.pos, lex_.error()); }

  bool expectRight(std::string_view context) {
    Token t = next();
    if (t.t == Tok::Error) return lexError(t);
    if (t.t != Tok::RightDelim) return fail(t.pos, fmt::format("unexpected {} in {}", describe(t), context));
    return true;
  }

  // Parses nodes until EOF (top level) or {{end}} / {{else}} (nested); `stop_` tells
  // which one ended the list.
  bool parseList(List& out, bool top) {
    while (true) {
      Token t = next();
      switch (t.t) {
        case Tok::Error: return lexError(t);
        case Tok::Eof: stop_ = Stop::Eof; return true;
        case Tok::Text: out.push_back(std::make_unique<TextNode>(t.pos, t.text)); continue;
        case Tok::LeftDelim: break;
        default: return fail(t.pos, "unexpected token");
      }
      const Token& k = peek();
      // Overwritten at each action, nested ones included, so a caller has to read stopPos_ and
      // stop_ before it parses anything else. After an end or else it points at the braces of that
      // action.
      stopPos_ = t.pos;
      switch (k.t) {
        case Tok::Error: return lexError(k);
        case Tok::KwEnd:
          next();
          if (top) return fail(t.pos, "unexpected {{end}}");
          if (!expectRight("end")) return false;
          stop_ = Stop::End;
          return true;
        case Tok::KwElse:
          // Takes the word but leaves what follows, since parseBranch must still tell `{{else}}`
          // from `{{else if .X}}`.
          next();
          if (top) return fail(t.pos, "unexpected {{else}}");
          stop_ = Stop::Else;
          return true;
        case Tok::KwDefine:
          // top is true for the main tree's root alone, so a define inside a branch, a block or
          // another define is refused.
          if (!top) return fail(t.pos, "{{define}} must stand at the top level");
          next();
          if (!parseDefine(t.pos)) return false;
          continue;
        default: {
          std::unique_ptr<Node> node;
          if (!parseAction(t.pos, node)) return false;
          if (node) out.push_back(std::move(node));
        }
      }
    }
  }

  // name must arrive empty, because unquote appends to it. A raw string is taken as it stands,
  // without escapes.
  bool templateName(std::string& name, std::string_view context) {
    Token t = next();
    if (t.t == Tok::Error) return lexError(t);
    if (t.t != Tok::String) return fail(t.pos, fmt::format("unexpected {} in {} clause", describe(t), context));
    if (t.text[0] == '`') {
      name.assign(t.text.substr(1, t.text.size() - 2));
      return true;
    }
    if (!unquote(t.text.substr(1, t.text.size() - 2), '"', name)) return fail(t.pos, "invalid syntax in quoted string");
    return true;
  }

  // Parses the body of a define or block as a separate tree. It starts with just `$` in scope and
  // a range depth of 0, so it can neither use outer variables nor break an outer loop. nesting_
  // carries on, as the recursion does.
  bool parseBody(std::uint32_t pos, std::string name, std::string_view context) {
    auto saved = std::move(vars_);
    vars_ = {"$"};
    int savedRange = rangeDepth_;
    rangeDepth_ = 0;
    auto tree = newTree(std::move(name));
    if (!enter(pos)) return false;
    if (!parseList(tree->root, false)) return false;
    --nesting_;
    if (stop_ == Stop::Eof) return fail(pos, fmt::format("unexpected EOF in {}", context));
    // fmt turns `{{{{` into `{{`. Messages passed straight to fail are not format strings and
    // write the braces once.
    if (stop_ == Stop::Else) return fail(stopPos_, fmt::format("unexpected {{{{else}}}} in {}", context));
    vars_ = std::move(saved);
    rangeDepth_ = savedRange;
    // Added after its body is complete, so a block nested in this body already stands ahead of it.
    trees_.push_back(std::move(tree));
    return true;
  }

  bool parseDefine(std::uint32_t pos) {
    std::string name;
    if (!templateName(name, "define")) return false;
    if (!expectRight("define clause")) return false;
    return parseBody(pos, std::move(name), "define clause");
  }

  // Bounds the recursion of branches, bodies and parentheses together: depth 100 passes, 101
  // fails. Whoever enters must lower nesting_ again on success.
  bool enter(std::uint32_t pos) {
    if (++nesting_ > kMaxNesting) return fail(pos, "nesting too deep");
    return true;
  }

  // After "{{": everything but end, else and define.
  bool parseAction(std::uint32_t pos, std::unique_ptr<Node>& node) {
    Token k = peek();
    switch (k.t) {
      case Tok::KwIf: next(); return parseBranch(NodeKind::If, pos, node);
      case Tok::KwRange: next(); return parseBranch(NodeKind::Range, pos, node);
      case Tok::KwWith: next(); return parseBranch(NodeKind::With, pos, node);
      case Tok::KwBreak:
      case Tok::KwContinue: {
        next();
        if (rangeDepth_ == 0) return fail(pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", k.text));
        if (!expectRight(k.text)) return false;
        node = std::make_unique<Node>(k.t == Tok::KwBreak ? NodeKind::Break : NodeKind::Continue, pos);
        return true;
      }
      case Tok::KwTemplate:
      case Tok::KwBlock: {
        next();
        bool block = k.t == Tok::KwBlock;
        auto t = std::make_unique<TemplateNode>(pos);
        if (!templateName(t->name, block ? "block" : "template")) return false;
        if (peek().t == Tok::Error) return lexError(peek());
        // pipe stays unset when the closing delimiter directly follows the name, as in `{{template
        // "a"}}`.
        if (peek().t != Tok::RightDelim) {
          t->pipe = std::make_unique<Pipe>();
          if (!parsePipe(*t->pipe, block ? "block" : "template", false, false, false)) return false;
        } else {
          next();
        }
        // A block is a call and a definition in one: the node naming the template stays in place,
        // while the body becomes a tree under the same name.
        if (block && !parseBody(pos, t->name, "block clause")) return false;
        node = std::move(t);
        return true;
      }
      default: {
        auto a = std::make_unique<ActionNode>(pos);
        if (!parsePipe(a->pipe, "command", true, false, false)) return false;
        node = std::move(a);
        return true;
      }
    }
  }

  bool parseBranch(NodeKind kind, std::uint32_t pos, std::unique_ptr<Node>& node) {
    std::string_view ctx = kind == NodeKind::If ? "if" : kind == NodeKind::Range ? "range" : "with";
    if (!enter(pos)) return false;
    auto b = std::make_unique<BranchNode>(kind, pos);
    // Variables from the pipeline and from both lists lie above this mark and go out of scope
    // together at the end.
    std::size_t mark = vars_.size();
    if (!parsePipe(b->pipe, ctx, true, kind == NodeKind::Range, false)) return false;
    if (kind == NodeKind::Range) ++rangeDepth_;
    if (!parseList(b->list, false)) return false;
    // Lowered before the else list, so a break there does not belong to this range: it needs an
    // outer one or is refused.
    if (kind == NodeKind::Range) --rangeDepth_;
    if (stop_ == Stop::Eof) return fail(pos, fmt::format("unexpected EOF in {{{{{}}}}}", ctx));
    if (stop_ == Stop::Else) {
      Token k = peek();
      if (k.t == Tok::Error) return lexError(k);
      // `{{else if}}` becomes a nested branch, the sole item of elseList. The inner call consumes
      // the shared {{end}}, so the outer one must not look for another. Each link adds one to
      // nesting_, so long chains count against the limit.
      if ((kind == NodeKind::If && k.t == Tok::KwIf) || (kind == NodeKind::With && k.t == Tok::KwWith)) {
        next();
        std::unique_ptr<Node> chained;
        if (!parseBranch(kind, stopPos_, chained)) return false;
        b->elseList.push_back(std::move(chained));
      } else {
        if (!expectRight("else")) return false;
        if (!parseList(b->elseList, false)) return false;
        if (stop_ == Stop::Eof) return fail(pos, fmt::format("unexpected EOF in {{{{{}}}}}", ctx));
        if (stop_ == Stop::Else)
          return fail(stopPos_, fmt::format("expected {{{{end}}}}; found {{{{else}}}} in {{{{{}}}}}", ctx));
      }
    }
    vars_.resize(mark);
    --nesting_;
    node = std::move(b);
    return true;
  }

  bool isDefined(std::string_view var) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (*it == var) return true;
    return false;
  }

  // pipeline := [decl] command ('|' command)* ending at "}}" (or ")" in parentheses).
  bool parsePipe(Pipe& pipe, std::string_view context, bool allowDecl, bool allowTwo, bool inParens) {
    pipe.pos = peek().pos;
    // A leading variable starts a declaration when `:=`, `=` or a comma follows; otherwise it is
    // an operand, and nothing has been consumed yet. Two names, as in `$i, $v := .List`, are
    // accepted for range alone.
    if (allowDecl && peek().t == Tok::Variable) {
      Tok t1 = peek(1).t;
      if (t1 == Tok::Declare || t1 == Tok::Assign) {
        pipe.decl.push_back(next().text);
        pipe.isAssign = next().t == Tok::Assign;
      } else if (t1 == Tok::Comma) {
        if (!allowTwo) return fail(peek(1).pos, fmt::format("too many declarations in {}", context));
        if (peek(2).t != Tok::Variable || (peek(3).t != Tok::Declare && peek(3).t != Tok::Assign))
          return fail(peek(1).pos, fmt::format("unexpected {} in {}", describe(peek(1)), context));
        pipe.decl.push_back(next().text);
        next();
        pipe.decl.push_back(next().text);
        pipe.isAssign = next().t == Tok::Assign;
      }
      if (pipe.isAssign)
        for (auto v : pipe.decl)
          if (!isDefined(v)) return fail(pipe.pos, fmt::format("undefined variable {:?}", std::string(v)));
    }
    while (true) {
      Command cmd;
      cmd.pos = peek().pos;
      if (!parseCommand(cmd, inParens)) return false;
      Token t = next();
      cmd.end = t.pos;
      if (t.t == Tok::Error) return lexError(t);
      // parseCommand accepts an empty command, so it is refused here, which also makes args[0]
      // valid further down. `{{}}` reports a missing value, `{{.A |}}` a missing command.
      if (cmd.args.empty()) {
        if (pipe.cmds.empty() && t.t != Tok::Pipe) return fail(t.pos, fmt::format("missing value for {}", context));
        return fail(t.pos, "missing command");
      }
      pipe.cmds.push_back(std::move(cmd));
      if (t.t == Tok::Pipe) continue;
      // Given where parseCommand stops, this check fails when "}}" arrives while a parenthesis is
      // still open.
      bool closes = inParens ? t.t == Tok::RParen : t.t == Tok::RightDelim;
      if (!closes) return fail(t.pos, fmt::format("unexpected {} in {}", describe(t), context));
      pipe.end = t.pos;
      break;
    }
    // Later stages must begin with something that can be run: `.X | 3` and `.X | .` are refused,
    // while a function, variable, field path or parenthesized pipeline passes. The message counts
    // stages from 1.
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      const Arg& first = pipe.cmds[i].args[0];
      if (first.kind == ArgKind::Literal || first.kind == ArgKind::Nil ||
          (first.kind == ArgKind::Dot && first.fields.empty()))
        return fail(pipe.cmds[i].pos, fmt::format("non executable command in pipeline stage {}", i + 1));
    }
    // New variables enter the scope after their value has been parsed, so `$x := $x` reads an
    // earlier `$x` or fails.
    if (!pipe.isAssign)
      for (auto v : pipe.decl) vars_.push_back(v);
    return true;
  }

  // Collects operands up to a terminator, which is left for parsePipe to consume. From the second
  // operand on a blank is required, so `.A"x"` is refused.
  bool parseCommand(Command& cmd, bool inParens) {
    while (true) {
      const Token& t = peek();
      if (t.t == Tok::Error) return lexError(t);
      if (t.t == Tok::RightDelim || t.t == Tok::Pipe || (inParens && t.t == Tok::RParen)) return true;
      if (!cmd.args.empty() && !t.spaceBefore) return fail(t.pos, "missing space between operands");
      Arg a;
      if (!parseOperand(a)) return false;
      cmd.args.push_back(std::move(a));
    }
  }

  bool parseOperand(Arg& a) {
    Token t = next();
    a.pos = t.pos;
    bool chainable = false;
    switch (t.t) {
      case Tok::Ident: {
        a.kind = ArgKind::Function;
        a.name = t.text;
        a.builtin = builtinByName(t.text);
        // Built-in names win: lookup_ is not asked about them, so a registered function of the
        // same name is not reached. An unknown name fails at parse time rather than on execution.
        if (a.builtin == Builtin::None) {
          a.function = lookup_ ? lookup_(t.text) : -1;
          if (a.function < 0) return fail(t.pos, fmt::format("function {:?} not defined", std::string(t.text)));
        }
        break;
      }
      case Tok::Dot:
        a.kind = ArgKind::Dot;
        chainable = true;
        break;
      case Tok::Field:
        a.kind = ArgKind::Dot;
        a.fields.push_back(t.text.substr(1));
        chainable = true;
        break;
      case Tok::Variable:
        if (!isDefined(t.text)) return fail(t.pos, fmt::format("undefined variable {:?}", std::string(t.text)));
        a.kind = ArgKind::Variable;
        a.name = t.text;
        chainable = true;
        break;
      case Tok::Nil: a.kind = ArgKind::Nil; break;
      case Tok::Bool:
        a.kind = ArgKind::Literal;
        a.literal = Value(t.text == "true");
        break;
      case Tok::Number:
        a.kind = ArgKind::Literal;
        if (!parseNumber(t.text, a.literal))
          return fail(t.pos, fmt::format("bad number syntax: {:?}", std::string(t.text)));
        break;
      case Tok::Char: {
        std::string s;
        if (!unquote(t.text.substr(1, t.text.size() - 2), '\'', s) || s.empty())
          return fail(t.pos, fmt::format("malformed character constant: {}", t.text));
        // One character: its code point.
        std::uint32_t cp = static_cast<unsigned char>(s[0]);
        std::size_t n = 1;
        if (cp >= 0xF0 && s.size() == 4)
          cp &= 0x07, n = 4;
        else if (cp >= 0xE0 && s.size() == 3)
          cp &= 0x0F, n = 3;
        else if (cp >= 0xC0 && s.size() == 2)
          cp &= 0x1F, n = 2;
        if (s.size() != n) return fail(t.pos, fmt::format("malformed character constant: {}", t.text));
        for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        a.kind = ArgKind::Literal;
        a.literal = Value(static_cast<std::int64_t>(cp));
        break;
      }
      case Tok::String: {
        a.kind = ArgKind::Literal;
        if (t.text[0] == '`') {
          a.literal = Value(t.text.substr(1, t.text.size() - 2));
        } else {
          std::string s;
          if (!unquote(t.text.substr(1, t.text.size() - 2), '"', s))
            return fail(t.pos, "invalid syntax in quoted string");
          a.literal = Value(std::move(s));
        }
        break;
      }
      case Tok::LParen: {
        if (!enter(t.pos)) return false;
        a.kind = ArgKind::Pipe;
        a.pipe = std::make_unique<Pipe>();
        if (!parsePipe(*a.pipe, "parenthesized pipeline", false, false, true)) return false;
        --nesting_;
        chainable = true;
        break;
      }
      case Tok::Error: return lexError(t);
      default: return fail(t.pos, fmt::format("unexpected {} in operand", describe(t)));
    }
    // Fields written without a blank join the operand, so `.A.B` gets the fields A and B.
    // Literals, nil and function names take none.
    while (peek().t == Tok::Field && !peek().spaceBefore) {
      if (!chainable) return fail(peek().pos, "unexpected . after term");
      a.fields.push_back(next().text.substr(1));
    }
    if (peek().t == Tok::Dot && !peek().spaceBefore) return fail(peek().pos, "unexpected . after term");
    return true;
  }

  std::string name_;
  std::shared_ptr<const std::string> src_;
  Lexer lex_;
  const FunctionLookup& lookup_;
  std::array<Token, 4> buf_{};
  int count_ = 0;
  // Names in scope, innermost last. A redeclared name is pushed again, so cutting back to a mark
  // leaves the outer entry in place.
  std::vector<std::string_view> vars_;
  std::vector<std::unique_ptr<Tree>> trees_;
  std::string error_;
  Stop stop_ = Stop::Eof;
  std::uint32_t stopPos_ = 0;
  int nesting_ = 0;
  // Counts the range bodies open in the current template body; break and continue need at least
  // one.
  int rangeDepth_ = 0;
};

}  // namespace

// Gives None for other names, on which parseOperand turns to the registered functions.
Builtin builtinByName(std::string_view name) {
  static constexpr std::pair<std::string_view, Builtin> table[] = {
      {"and", Builtin::And},     {"or", Builtin::Or},         {"not", Builtin::Not},
      {"len", Builtin::Len},     {"index", Builtin::Index},   {"slice", Builtin::Slice},
      {"eq", Builtin::Eq},       {"ne", Builtin::Ne},         {"lt", Builtin::Lt},
      {"le", Builtin::Le},       {"gt", Builtin::Gt},         {"ge", Builtin::Ge},
      {"print", Builtin::Print}, {"printf", Builtin::Printf}, {"println", Builtin::Println},
      {"html", Builtin::Html},   {"js", Builtin::Js},         {"urlquery", Builtin::Urlquery},
  };
  for (auto& [n, b] : table)
    if (n == name) return b;
  return Builtin::None;
}

base::Result<std::vector<std::unique_ptr<Tree>>> parseTemplates(std::string name,
                                                                std::shared_ptr<const std::string> source,
                                                                const FunctionLookup& lookup) {
  Parser p(std::move(name), std::move(source), lookup);
  return p.run();
}

}  // namespace zarvo::tmpl
