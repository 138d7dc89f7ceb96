/*
 * Evaluates built-in functions on argument values that are already computed. callBuiltin checks
 * the argument count, then works out the result itself or passes the arguments to index, slice,
 * equal or order, or to the text producers sprint, formatPrintf and argText; misuse comes back as
 * an error Result. printf is more lenient about its operands: formatPrintf parses the directives,
 * formatOne renders one operand at a time, and a mismatch is written into the output while
 * formatting goes on. Nothing is kept between calls.
 */
#include "tmpl/builtins.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/text.hpp"
#include "tmpl/text.hpp"

namespace zarvo::tmpl {

using ast::Builtin;

namespace {

std::string_view builtinName(Builtin b) {
  switch (b) {
    case Builtin::Not: return "not";
    case Builtin::Len: return "len";
    case Builtin::Index: return "index";
    case Builtin::Slice: return "slice";
    case Builtin::Eq: return "eq";
    case Builtin::Ne: return "ne";
    case Builtin::Lt: return "lt";
    case Builtin::Le: return "le";
    case Builtin::Gt: return "gt";
    case Builtin::Ge: return "ge";
    default: return "?";
  }
}

// `want` is a text rather than a number so that it can also say "at least 1". With two arguments,
// `not` reports "wrong number of args for not: want 1 got 2".
base::Result<Value> wrongCount(Builtin b, std::string_view want, std::size_t got) {
  return base::fail(fmt::format("wrong number of args for {}: want {} got {}", builtinName(b), want, got));
}

bool isNumber(const Value& v) { return v.kind() == Kind::Int || v.kind() == Kind::Double; }
bool isText(const Value& v) { return v.kind() == Kind::String || v.kind() == Kind::Html; }
// Expects a value that passed isNumber. An integer beyond 2^53 may be rounded here, which is why
// compareNumbers handles two integers apart.
double asNumber(const Value& v) { return v.kind() == Kind::Int ? static_cast<double>(v.asInt()) : v.asDouble(); }

// -1, 0, 1 for a < b, a == b, a > b of two numbers; exact for two integers.
int compareNumbers(const Value& a, const Value& b) {
  // The second comparison is a bool, so it gives 1 for greater and 0 for equal.
  if (a.kind() == Kind::Int && b.kind() == Kind::Int) return a.asInt() < b.asInt() ? -1 : a.asInt() > b.asInt();
  double x = asNumber(a), y = asNumber(b);
  // Comparisons with NaN are false, so a NaN operand ends up as 0 here; order rejects NaN before
  // it calls this function.
  return x < y ? -1 : x > y ? 1 : 0;
}

// Integers and doubles compare by value, strings and HTML by their bytes. Two basic kinds that do
// not go together are an error, not false: 1 and 1.0 are equal, while 1 and "1" fail.
base::Result<bool> equal(const Value& a, const Value& b) {
  auto basic = [](const Value& v) {
    Kind k = v.kind();
    return k != Kind::List && k != Kind::Map && k != Kind::Record;
  };
  // Tested before the null check, so a list compared with null is an error as well. The message
  // names the first operand that is not basic.
  if (!basic(a) || !basic(b))
    return base::fail(fmt::format("non-comparable type {}", kindName(basic(a) ? b.kind() : a.kind())));
  // Null equals null and differs from any other basic value without an error. Without this line
  // null against a number would reach the incompatible types error below.
  if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
  if (isNumber(a) && isNumber(b)) return compareNumbers(a, b) == 0 && !std::isnan(asNumber(a));
  if (isText(a) && isText(b)) return a.asString() == b.asString();
  if (a.kind() == Kind::Bool && b.kind() == Kind::Bool) return a.asBool() == b.asBool();
  return base::fail(
      fmt::format("incompatible types for comparison: {} and {}", kindName(a.kind()), kindName(b.kind())));
}

// Gives the sign of the comparison as -1, 0 or 1. Bools and nulls can be tested for equality but
// have no order, so they fail here.
base::Result<int> order(const Value& a, const Value& b) {
  if (isNumber(a) && isNumber(b)) {
    if (std::isnan(asNumber(a)) || std::isnan(asNumber(b))) return base::fail("NaN cannot be ordered");
    return compareNumbers(a, b);
  }
  if (isText(a) && isText(b)) {
    // compare() may return any negative or positive number, so the result is reduced to its sign.
    // The order is that of the bytes: "Z" comes before "a".
    int r = a.asString().compare(b.asString());
    return r < 0 ? -1 : r > 0;
  }
  // If the first operand could be ordered, the second one is to blame. That holds only when at
  // least one of them is unusable, so the value is used after the next test has dealt with a
  // number against a text.
  Kind bad = isNumber(a) || isText(a) ? b.kind() : a.kind();
  if ((isNumber(a) || isText(a)) && (isNumber(b) || isText(b)))
    return base::fail(
        fmt::format("incompatible types for comparison: {} and {}", kindName(a.kind()), kindName(b.kind())));
  return base::fail(fmt::format("invalid type for comparison: {}", kindName(bad)));
}

// No conversion takes place: a double such as 1.0 is refused like a text. The range is left to the
// caller, which knows the size.
base::Result<std::int64_t> indexArg(const Value& v) {
  if (v.kind() != Kind::Int) return base::fail(fmt::format("cannot index with a {}", kindName(v.kind())));
  return v.asInt();
}

// Applies the keys from left to right, each to the result of the one before. With a map m, the
// arguments m, "a" and 2 look up m["a"] and then its element 2. Without keys the item is returned
// unchanged.
base::Result<Value> index(std::span<const Value> args) {
  if (args.empty()) return wrongCount(Builtin::Index, "at least 1", 0);
  Value item = args[0];
  for (const Value& key : args.subspan(1)) {
    switch (item.kind()) {
      case Kind::List: {
        auto i = indexArg(key);
        if (!i) return std::unexpected(i.error());
        const auto& l = item.asList();
        // The size itself is already out of range: a list of three elements takes 0 to 2.
        if (*i < 0 || static_cast<std::uint64_t>(*i) >= l.size())
          return base::fail(fmt::format("error calling index: index out of range: {}", *i));
        // The element becomes a Value of its own before item is overwritten, because l may refer
        // to storage that item holds.
        item = Value(l[static_cast<std::size_t>(*i)]);
        break;
      }
      case Kind::String:
      case Kind::Html: {
        auto i = indexArg(key);
        if (!i) return std::unexpected(i.error());
        const auto& s = item.asString();
        if (*i < 0 || static_cast<std::uint64_t>(*i) >= s.size())
          return base::fail(fmt::format("error calling index: index out of range: {}", *i));
        // Indexing a text gives a byte as a number from 0 to 255: position 1 of "abc" is 98.
        // Without the step through unsigned char, bytes from 0x80 up would turn negative where
        // char is signed.
        item = Value(static_cast<std::int64_t>(static_cast<unsigned char>(s[static_cast<std::size_t>(*i)])));
        break;
      }
      case Kind::Map: {
        if (!isText(key)) return base::fail(fmt::format("cannot index a map with a {}", kindName(key.kind())));
        const auto& m = item.asMap();
        auto it = m.find(key.asString());
        // A missing key is no error and gives null. If another key follows, the Null case below
        // then reports it.
        item = it == m.end() ? Value() : it->second;
        break;
      }
      case Kind::Null: return base::fail("index of untyped nil");
      default: return base::fail(fmt::format("can't index item of type {}", kindName(item.kind())));
    }
  }
  return item;
}

// Takes the half-open range from the first bound up to, but not including, the second; bounds left
// out default to 0 and the size. "hello" with 1 and 3 gives "el". For texts the bounds count
// bytes, so a multi-byte character can be cut.
base::Result<Value> slice(std::span<const Value> args) {
  if (args.empty()) return wrongCount(Builtin::Slice, "at least 1", 0);
  const Value& item = args[0];
  std::size_t size;
  if (isText(item))
    size = item.asString().size();
  else if (item.kind() == Kind::List)
    size = item.asList().size();
  else
    return base::fail(fmt::format("can't slice item of type {}", kindName(item.kind())));
  // args holds the item and at most two bounds.
  if (args.size() > 3) return base::fail(fmt::format("too many slice indexes: {}", args.size() - 1));
  std::int64_t from = 0, to = static_cast<std::int64_t>(size);
  if (args.size() > 1) {
    auto i = indexArg(args[1]);
    if (!i) return std::unexpected(i.error());
    from = *i;
  }
  if (args.size() > 2) {
    auto i = indexArg(args[2]);
    if (!i) return std::unexpected(i.error());
    to = *i;
  }
  // The first two tests together ensure that `to` is not negative before it is cast to unsigned.
  // Both bounds may equal the size, which gives an empty result.
  if (from < 0 || to < from || static_cast<std::uint64_t>(to) > size)
    return base::fail(fmt::format("error calling slice: index out of range: [{}:{}] of length {}", from, to, size));
  auto f = static_cast<std::size_t>(from), t = static_cast<std::size_t>(to);
  if (isText(item)) return Value(item.asString().substr(f, t - f));
  const auto& l = item.asList();
  return Value(Value::List(l.begin() + static_cast<std::ptrdiff_t>(f), l.begin() + static_cast<std::ptrdiff_t>(t)));
}

// The text html, js and urlquery work on: a lone text as it is, else print's form.
std::string argText(std::span<const Value> args) {
  if (args.size() == 1 && isText(args[0])) return args[0].asString();
  return sprint(args);
}

// Produces the quoted form that %q uses for texts. decodeUtf8 moves i past the character, and
// start remembers where it began so that printable characters are copied byte for byte.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    std::int32_t cp = decodeUtf8(s, i);
    switch (cp) {
      // The continue belongs to the for loop, so the output code after the switch is skipped for
      // these characters.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // A negative code point marks input that did not decode; the byte at start is then shown in
    // hex, 0xFF as \xff.
    if (cp < 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[start]));
    } else if (cp < 0x20 || cp == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
    } else {
      out.append(s.data() + start, i - start);
    }
  }
  out += '"';
}

// One parsed printf directive without its verb. A width or precision of -1 means not given, which
// differs from an explicit 0.
struct Spec {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  int width = -1, precision = -1;
};

// The fmt replacement field for a printf verb's flags, width and precision.
std::string fmtSpec(const Spec& s, std::string_view type, bool numeric) {
  // fmt fixes the order of the parts: alignment, sign, '#', '0', width, precision, type. A width
  // of 8, a precision of 2 and the type f give "{:>8.2f}".
  std::string f = "{:";
  // Right alignment is written out because fmt aligns texts to the left by default. A zero-padded
  // number gets no alignment, since fmt ignores the '0' once one is given: %05d becomes "{:05d}".
  if (s.minus)
    f += '<';
  else if (!(numeric && s.zero))
    f += '>';
  if (numeric) {
    if (s.plus)
      f += '+';
    else if (s.space)
      f += ' ';
    if (s.sharp) f += '#';
    // Left alignment wins over zero padding, so %-05d becomes "{:<5d}".
    if (s.zero && !s.minus) f += '0';
  }
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) f += '.' + std::to_string(s.precision);
  f += type;
  f += '}';
  return f;
}

void badVerb(std::string& out, char verb, const Value& v) {
  fmt::format_to(std::back_inserter(out), "%!{}({}=", verb, kindName(v.kind()));
  appendText(out, v);
  out += ')';
}

// Works in two steps. The first switch finishes the verbs that yield a text or a character;
// numbers under %v and the numeric verbs leave it and are rendered by the second.
void formatOne(std::string& out, const Spec& spec, char verb, const Value& v) {
  // Applies just the width and the alignment. The precision is cleared because fmt would cut the
  // text to it, and the sign, '#' and '0' flags are dropped by fmtSpec for non-numeric fields.
  auto pad = [&](std::string_view text) {
    Spec s = spec;
    s.precision = -1;
    out += fmt::format(fmt::runtime(fmtSpec(s, "", false)), text);
  };
  Kind k = v.kind();
  switch (verb) {
    case 'v':
    case 's': {
      if (verb == 'v' && k == Kind::Int) break;     // as %d
      if (verb == 'v' && k == Kind::Double) break;  // as %g
      std::string t = v.toText();
      if (spec.precision >= 0) {
        // Precision counts characters.
        std::size_t i = 0;
        // decodeUtf8 is called only to move i forward by a character. %.2s of "héllo" stops at
        // byte 3 and keeps "hé".
        for (int n = 0; n < spec.precision && i < t.size(); ++n) decodeUtf8(t, i);
        t.resize(i);
      }
      pad(t);
      return;
    }
    case 'q': {
      std::string t;
      if (k == Kind::Int) {
        t = "'";
        // A number outside the code point range is shown as U+FFFD. %q of 65 gives 'A' with single
        // quotes.
        appendUtf8(t, static_cast<std::uint32_t>(v.asInt() < 0 || v.asInt() > 0x10FFFF ? 0xFFFD : v.asInt()));
        t += "'";
      } else if (isText(v)) {
        appendQuoted(t, v.asString());
      } else {
        badVerb(out, verb, v);
        return;
      }
      pad(t);
      return;
    }
    case 't':
      if (k != Kind::Bool) {
        badVerb(out, verb, v);
        return;
      }
      pad(v.asBool() ? "true" : "false");
      return;
    case 'T': pad(kindName(k)); return;
    case 'c':
    case 'U': {
      if (k != Kind::Int) {
        badVerb(out, verb, v);
        return;
      }
      std::int64_t cp = v.asInt();
      std::string t;
      // For 233, %c gives the character é and %U gives U+00E9, padded to at least four hex digits.
      if (verb == 'c')
        appendUtf8(t, static_cast<std::uint32_t>(cp < 0 || cp > 0x10FFFF ? 0xFFFD : cp));
      else
        t = fmt::format("U+{:04X}", cp);
      pad(t);
      return;
    }
    default: break;
  }
  // Other kinds have returned above, so a 'v' that gets this far belongs to an integer or a
  // double.
  if (verb == 'v' && k == Kind::Int) verb = 'd';
  if (verb == 'v' && k == Kind::Double) verb = 'g';
  switch (verb) {
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X': {
      if (k == Kind::Int) {
        std::string_view type = verb == 'd' ? "d" : verb == 'b' ? "b" : verb == 'x' ? "x" : verb == 'X' ? "X" : "o";
        Spec s = spec;
        // fmt throws when an integer field has a precision, so it is dropped and %.3d prints like
        // %d.
        s.precision = -1;
        if (verb == 'O') {
          // The value is negated as unsigned so that the smallest integer has a magnitude too. The
          // sign goes before the prefix: -8 becomes -0o10.
          std::int64_t n = v.asInt();
          std::string digits =
              fmt::format("{:o}", n < 0 ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
          pad((n < 0 ? "-0o" : "0o") + digits);
          return;
        }
        out += fmt::format(fmt::runtime(fmtSpec(s, type, true)), v.asInt());
        return;
      }
      // Texts are dumped byte by byte, two digits each: "hi" under %x gives 6869.
      if ((verb == 'x' || verb == 'X') && isText(v)) {
        std::string t;
        for (char c : v.asString())
          if (verb == 'x')
            fmt::format_to(std::back_inserter(t), "{:02x}", static_cast<unsigned char>(c));
          else
            fmt::format_to(std::back_inserter(t), "{:02X}", static_cast<unsigned char>(c));
        pad(t);
        return;
      }
      if ((verb == 'x' || verb == 'X') && k == Kind::Double) {
        out += fmt::format(fmt::runtime(fmtSpec(spec, verb == 'x' ? "a" : "A", true)), v.asDouble());
        return;
      }
      badVerb(out, verb, v);
      return;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      if (!isNumber(v)) {
        badVerb(out, verb, v);
        return;
      }
      // Integers are accepted here as well: %.2f of 3 gives 3.00.
      double d = asNumber(v);
      // Without a precision the digits come from appendDouble and not from fmt. The result is
      // padded as a text, which drops the sign flags, so a requested '+' or blank has to be added
      // here first.
      if ((verb == 'g' || verb == 'G') && spec.precision < 0) {
        std::string t;
        if (spec.plus && d >= 0)
          t += '+';
        else if (spec.space && d >= 0)
          t += ' ';
        appendDouble(t, d);
        pad(t);
        return;
      }
      // Infinity and NaN are padded as texts, so the '0' flag does not put zeros in front of them.
      if (!std::isfinite(d)) {
        pad(std::isnan(d) ? "NaN" : d > 0 ? (spec.plus ? "+Inf" : "Inf") : "-Inf");
        return;
      }
      out += fmt::format(fmt::runtime(fmtSpec(spec, std::string(1, verb), true)), d);
      return;
    }
    default: badVerb(out, verb, v); return;
  }
}

}  // namespace

// The operands 1, 2, "a" and 3 give "1 2a3": the blank appears only where neither neighbour is a
// text.
std::string sprint(std::span<const Value> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !isText(args[i]) && !isText(args[i - 1])) out += ' ';
    appendText(out, args[i]);
  }
  return out;
}

// Makes one pass over the format. `next` is the operand to be used next; a verb or a '*' moves it
// on, while %% leaves it alone.
std::string formatPrintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so it never
    // becomes part of the width.
    for (; i < f.size(); ++i) {
      char g = f[i];
      if (g == '-')
        spec.minus = true;
      else if (g == '+')
        spec.plus = true;
      else if (g == ' ')
        spec.space = true;
      else if (g == '#')
        spec.sharp = true;
      else if (g == '0')
        spec.zero = true;
      else
        break;
    }
    // Reads a width or a precision, either as digits or from an operand through '*'. Without
    // digits it stores -1, the mark for not given.
    auto number = [&](int& into) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind() == Kind::Int) {
          std::int64_t n = args[next++].asInt();
          // A negative operand asks for left alignment with its magnitude: %*d with -5 and 42
          // gives 42 followed by three blanks.
          if (n < 0) {
            spec.minus = true;
            n = -n;
          }
          // The cap bounds how much padding a single directive can produce.
          into = static_cast<int>(std::min<std::int64_t>(n, 10000));
        } else {
          out += "%!(BADWIDTH)";
          // The unsuitable operand is used up, so the verb takes the one after it.
          if (next < args.size()) ++next;
        }
        return;
      }
      int n = -1;
      while (i < f.size() && base::isAsciiDigit(f[i])) {
        // Capping at every digit also keeps the multiplication within int, however many digits the
        // format has.
        n = std::min((n < 0 ? 0 : n) * 10 + (f[i] - '0'), 10000);
        ++i;
      }
      into = n;
    };
    number(spec.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      number(spec.precision);
      // A point without digits means precision 0, so %.f prints no decimals.
      if (spec.precision < 0) spec.precision = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (static_cast<unsigned char>(verb) >= 0x80) {
      // A non-ASCII "verb": copy the character whole.
      std::size_t k = i;
      decodeUtf8(f, k);
      out += "%!";
      out.append(f.substr(i, k - i));
      out += "(BADVERB)";
      // The loop adds one itself, so this continues right after the character. No operand is
      // consumed.
      i = k - 1;
      continue;
    }
    if (next >= args.size()) {
      fmt::format_to(std::back_inserter(out), "%!{}(MISSING)", verb);
      continue;
    }
    // fmt throws for combinations of flags and type that it does not support. formatOne formats
    // into a temporary string before appending, so out holds no half-written field when the
    // operand is reported instead.
    try {
      formatOne(out, spec, verb, args[next]);
    } catch (const fmt::format_error&) {
      badVerb(out, verb, args[next]);
    }
    // Moves on after a mismatch too, so one wrong operand does not shift those of the following
    // verbs.
    ++next;
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += kindName(args[k].kind());
      out += '=';
      appendText(out, args[k]);
    }
    out += ')';
  }
  return out;
}

base::Result<Value> callBuiltin(Builtin b, std::span<const Value> args) {
  switch (b) {
    case Builtin::Not:
      if (args.size() != 1) return wrongCount(b, "1", args.size());
      return Value(!args[0].truthy());
    case Builtin::Len: {
      if (args.size() != 1) return wrongCount(b, "1", args.size());
      const Value& v = args[0];
      switch (v.kind()) {
        case Kind::String:
        // Counts bytes, not characters: the length of "é" in UTF-8 is 2.
        case Kind::Html: return Value(static_cast<std::int64_t>(v.asString().size()));
        case Kind::List: return Value(static_cast<std::int64_t>(v.asList().size()));
        case Kind::Map: return Value(static_cast<std::int64_t>(v.asMap().size()));
        default: return base::fail(fmt::format("error calling len: len of type {}", kindName(v.kind())));
      }
    }
    case Builtin::Index: return index(args);
    case Builtin::Slice: return slice(args);
    case Builtin::Eq: {
      if (args.size() < 2) return base::fail("missing argument for comparison");
      // True as soon as the first argument equals one of the others. Later arguments are then not
      // looked at, so a mismatched kind among them goes unreported: 2 against 1, 2 and "x" is
      // true.
      for (std::size_t i = 1; i < args.size(); ++i) {
        auto r = equal(args[0], args[i]);
        if (!r) return base::fail("error calling eq: " + r.error().message);
        if (*r) return Value(true);
      }
      return Value(false);
    }
    case Builtin::Ne: {
      if (args.size() != 2) return wrongCount(b, "2", args.size());
      auto r = equal(args[0], args[1]);
      if (!r) return base::fail("error calling ne: " + r.error().message);
      return Value(!*r);
    }
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge: {
      if (args.size() != 2) return wrongCount(b, "2", args.size());
      auto r = order(args[0], args[1]);
      if (!r) return base::fail(fmt::format("error calling {}: {}", builtinName(b), r.error().message));
      int o = *r;
      // The one sign from order answers all four operators. For 2 and 3 it is -1, so lt and le
      // hold while gt and ge do not.
      bool res = b == Builtin::Lt ? o < 0 : b == Builtin::Le ? o <= 0 : b == Builtin::Gt ? o > 0 : o >= 0;
      return Value(res);
    }
    case Builtin::Print: return Value(sprint(args));
    case Builtin::Println: {
      std::string out;
      // Unlike sprint, this puts a blank between operands of any kind.
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        appendText(out, args[i]);
      }
      out += '\n';
      return Value(std::move(out));
    }
    case Builtin::Printf: {
      if (args.empty()) return wrongCount(b, "at least 1", 0);
      if (!isText(args[0]))
        return base::fail(
            fmt::format("error calling printf: the format is a {}, not a string", kindName(args[0].kind())));
      return Value(formatPrintf(args[0].asString(), args.subspan(1)));
    }
    case Builtin::Html: {
      std::string out;
      escapeHtml(out, argText(args));
      return Value(std::move(out));
    }
    case Builtin::Js: {
      std::string out;
      escapeJs(out, argText(args), JsQuote::String);
      return Value(std::move(out));
    }
    case Builtin::Urlquery: {
      std::string out;
      escapeUrl(out, argText(args), true);
      return Value(std::move(out));
    }
    default: return base::fail("internal error: unknown built-in");
  }
}

}  // namespace zarvo::tmpl
