#pragma once
// A small JSON writer for the exact output forms of the dealership: compact (no blanks),
// keys in the order the caller or the record description gives, UTF-8 written as it is.
// Strings get the usual escapes plus the HTML-safe ones: <, > and & as \u003c, \u003e,
// \u0026, and U+2028 / U+2029 as \u2028 / \u2029, so the text can sit inside a page's
// script. Bytes that are not valid UTF-8 are written as \ufffd.
//
// Values: bool, integers, floating point, text, std::optional (null when empty),
// std::vector (an array; empty gives []), std::map with text keys (an object, keys in
// the map's sorted order) and any record described with BOOST_DESCRIBE_STRUCT (an object
// whose keys are the field names, in field order).
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zarvo::base {

// Appends s as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);

// Appends a number as JSON: integers in decimal; floating point in its shortest
// round-trip form, with an exponent only for very large or very small magnitudes.
// A NaN or infinity, which JSON cannot hold, is written as null.
void appendJsonNumber(std::string& out, std::int64_t v);
void appendJsonNumber(std::string& out, std::uint64_t v);
void appendJsonNumber(std::string& out, double v);

inline void appendJson(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void appendJson(std::string& out, std::string_view v) { appendJsonString(out, v); }
inline void appendJson(std::string& out, const std::string& v) { appendJsonString(out, v); }
inline void appendJson(std::string& out, const char* v) { appendJsonString(out, v); }

template <class T>
requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) void appendJson(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>)
    appendJsonNumber(out, static_cast<std::int64_t>(v));
  else
    appendJsonNumber(out, static_cast<std::uint64_t>(v));
}

template <std::floating_point T>
void appendJson(std::string& out, T v) {
  appendJsonNumber(out, static_cast<double>(v));
}

template <class T>
void appendJson(std::string& out, const std::optional<T>& v);
template <class T>
void appendJson(std::string& out, const std::vector<T>& v);
template <class T, class C>
void appendJson(std::string& out, const std::map<std::string, T, C>& v);
template <class T>
requires boost::describe::has_describe_members<T>::value void appendJson(std::string& out, const T& record);

template <class T>
void appendJson(std::string& out, const std::optional<T>& v) {
  if (v)
    appendJson(out, *v);
  else
    out += "null";
}

template <class T>
void appendJson(std::string& out, const std::vector<T>& v) {
  out += '[';
  bool first = true;
  for (const auto& item : v) {
    if (!first) out += ',';
    first = false;
    appendJson(out, item);
  }
  out += ']';
}

template <class T, class C>
void appendJson(std::string& out, const std::map<std::string, T, C>& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : v) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendJson(out, item);
  }
  out += '}';
}

template <class T>
requires boost::describe::has_describe_members<T>::value void appendJson(std::string& out, const T& record) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  out += '{';
  bool first = true;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, member.name);
    out += ':';
    appendJson(out, record.*member.pointer);
  });
  out += '}';
}

// The whole value as JSON text.
template <class T>
std::string toJson(const T& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

// An object written key by key in the order of the calls:
//   JsonObject o(out); o.field("message", m).field("success", true); o.close();
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;
  ~JsonObject() { close(); }

  template <class T>
  JsonObject& field(std::string_view key, const T& value) {
    if (!first_) out_ += ',';
    first_ = false;
    appendJsonString(out_, key);
    out_ += ':';
    appendJson(out_, value);
    return *this;
  }
  // Writes the closing brace; later calls do nothing.
  void close() {
    if (closed_) return;
    closed_ = true;
    out_ += '}';
  }

 private:
  std::string& out_;
  bool first_ = true;
  bool closed_ = false;
};

}  // namespace zarvo::base
