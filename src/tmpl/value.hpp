#pragma once
// The data a template sees: null, bool, 64-bit integer, double, text, trusted HTML,
// list, map (keys sorted, so range visits them in key order) and record (named fields
// in declaration order). Containers are shared and immutable once built, so copying a
// Value is cheap.
//
// toValue() turns plain C++ data into a Value: texts, integers, floating-point numbers,
// bool, std::optional, std::vector, std::map with text keys, Value itself, and any
// struct described with BOOST_DESCRIBE_STRUCT (its public fields in order), recursively.
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zarvo::tmpl {

// A fragment of HTML the program vouches for. It is inserted unescaped in HTML text
// and escaped like any other text everywhere else. Never build one from request data.
struct TrustedHtml {
  std::string html;
};

class Record;

enum class Kind { Null, Bool, Int, Double, String, Html, List, Map, Record };

// The name of a kind as error texts show it ("int", "string", "map", ...).
std::string_view kindName(Kind k);

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(TrustedHtml h) : v_(Html{std::move(h.html)}) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(Record r);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }

  // Accessors; each requires the matching kind (checked by the caller).
  bool asBool() const { return std::get<bool>(v_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(v_); }
  double asDouble() const { return std::get<double>(v_); }
  // The text of a String, or the markup of an Html value.
  const std::string& asString() const {
    return kind() == Kind::Html ? std::get<Html>(v_).text : std::get<std::string>(v_);
  }
  const List& asList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& asMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const Record& asRecord() const { return *std::get<std::shared_ptr<const Record>>(v_); }

  // Truth as if/with/and/or see it: false, 0, 0.0, null and empty text, list or map
  // are false; everything else (every record) is true.
  bool truthy() const;

  // The text `print` gives for the value: lists as [a b], maps as map[k:v] in key
  // order, records as {a b} in field order, null as <nil>.
  std::string toText() const;

 private:
  struct Html {
    std::string text;
  };
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Html, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const Record>>
      v_;
};

// Named fields in a fixed order. The names are usually shared by every record of one
// C++ type.
class Record {
 public:
  using Names = std::vector<std::string>;

  Record() : names_(std::make_shared<Names>()) {}
  Record(std::shared_ptr<const Names> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {
    values_.resize(names_->size());
  }
  explicit Record(std::vector<std::pair<std::string, Value>> fields);

  std::size_t size() const { return values_.size(); }
  const std::string& name(std::size_t i) const { return (*names_)[i]; }
  const Value& value(std::size_t i) const { return values_[i]; }
  // The field of that name, or nullptr.
  const Value* find(std::string_view name) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if ((*names_)[i] == name) return &values_[i];
    return nullptr;
  }

 private:
  std::shared_ptr<const Names> names_;
  std::vector<Value> values_;
};

inline Value::Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}

template <class T>
Value toValue(const T& v);

// The same for data the caller gives up: its texts, list elements and struct fields are
// moved into the value rather than copied.
template <class T>
requires(!std::is_lvalue_reference_v<T> && !std::is_const_v<T>) Value toValue(T&& v);

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
using PublicMembers =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
const std::shared_ptr<const Record::Names>& fieldNames() {
  static const std::shared_ptr<const Record::Names> names = [] {
    auto n = std::make_shared<Record::Names>();
    boost::mp11::mp_for_each<PublicMembers<T>>([&](auto d) { n->emplace_back(d.name); });
    return n;
  }();
  return names;
}
}  // namespace detail

template <class T>
Value toValue(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, TrustedHtml>) {
    return Value(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? toValue(*v) : Value();
  } else if constexpr (detail::IsVector<T>::value) {
    Value::List list;
    list.reserve(v.size());
    for (const auto& e : v) list.push_back(toValue(e));
    return Value(std::move(list));
  } else if constexpr (detail::IsTextMap<T>::value) {
    Value::Map map;
    for (const auto& [k, e] : v) map.emplace_hint(map.end(), k, toValue(e));
    return Value(std::move(map));
  } else if constexpr (boost::describe::has_describe_members<T>::value) {
    std::vector<Value> values;
    values.reserve(boost::mp11::mp_size<detail::PublicMembers<T>>::value);
    boost::mp11::mp_for_each<detail::PublicMembers<T>>([&](auto d) { values.push_back(toValue(v.*d.pointer)); });
    return Value(Record(detail::fieldNames<T>(), std::move(values)));
  } else {
    static_assert(sizeof(T) == 0, "toValue: no conversion for this type");
  }
}

template <class T>
requires(!std::is_lvalue_reference_v<T> && !std::is_const_v<T>) Value toValue(T&& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Value(std::move(v));
  } else if constexpr (detail::IsVector<T>::value) {
    Value::List list;
    list.reserve(v.size());
    for (auto& e : v) list.push_back(toValue(std::move(e)));
    return Value(std::move(list));
  } else if constexpr (boost::describe::has_describe_members<T>::value && !std::is_same_v<T, Value>) {
    std::vector<Value> values;
    values.reserve(boost::mp11::mp_size<detail::PublicMembers<T>>::value);
    boost::mp11::mp_for_each<detail::PublicMembers<T>>(
        [&](auto d) { values.push_back(toValue(std::move(v.*d.pointer))); });
    return Value(Record(detail::fieldNames<T>(), std::move(values)));
  } else {
    return toValue(static_cast<const T&>(v));
  }
}

}  // namespace zarvo::tmpl
