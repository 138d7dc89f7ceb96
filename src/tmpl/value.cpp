/*
 * Gives values their printed form, their truth and the names of their kinds, and builds records
 * from name and value pairs. toText() is a wrapper around appendText(), which recurses through
 * lists, maps and records and appends to one string. The text is raw: Html markup and strings come
 * out unescaped, so escaping has to happen afterwards.
 */
#include <fmt/format.h>

#include <cmath>

#include "tmpl/text.hpp"
#include "tmpl/value.hpp"

namespace zarvo::tmpl {

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Double: return "float";
    case Kind::String: return "string";
    case Kind::Html: return "html";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Record: return "record";
  }
  return "?";
}

Record::Record(std::vector<std::pair<std::string, Value>> fields) {
  auto names = std::make_shared<Names>();
  names->reserve(fields.size());
  values_.reserve(fields.size());
  // Names and values are pushed in step, because Record finds both by the same index. Duplicate
  // names are kept, and find() returns the first.
  for (auto& [n, v] : fields) {
    names->push_back(std::move(n));
    values_.push_back(std::move(v));
  }
  names_ = std::move(names);
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return asBool();
    case Kind::Int: return asInt() != 0;
    // NaN differs from 0 and is therefore true; -0.0 equals 0 and is false.
    case Kind::Double: return asDouble() != 0;
    case Kind::String:
    case Kind::Html: return !asString().empty();
    case Kind::List: return !asList().empty();
    case Kind::Map: return !asMap().empty();
    case Kind::Record: return true;
  }
  return false;
}

std::string Value::toText() const {
  std::string out;
  appendText(out, *this);
  return out;
}

void appendDouble(std::string& out, double d) {
  // NaN and the infinities are handled first to get fixed spellings, since fmt would write "nan"
  // and "inf".
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", d);
  }
}

void appendText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "<nil>"; break;
    case Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v.asInt()); break;
    case Kind::Double: appendDouble(out, v.asDouble()); break;
    case Kind::String:
    case Kind::Html: out += v.asString(); break;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.asList()) {
        if (!first) out += ' ';
        first = false;
        // Elements are not quoted, so the list of "a b" and "c" prints as [a b c], just like a
        // list of three texts.
        appendText(out, e);
      }
      out += ']';
      break;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.asMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendText(out, e);
      }
      out += ']';
      break;
    }
    case Kind::Record: {
      out += '{';
      const Record& r = v.asRecord();
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (i) out += ' ';
        // Only the values are written, not the field names: a record with name "x" and count 3
        // gives {x 3}.
        appendText(out, r.value(i));
      }
      out += '}';
      break;
    }
  }
}

}  // namespace zarvo::tmpl
