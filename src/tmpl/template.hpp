#pragma once
// HTML templates with contextual escaping.
//
// A TemplateSet maps names to parsed templates. Files join it under their base names,
// {{define "x"}} adds named templates, and a later definition of a name replaces the
// earlier one. Before the first execution every template reachable from the one that
// runs is analysed in its HTML context (text, tags, attributes, URLs, JavaScript, CSS,
// RCDATA) and each action gets the escaping its position needs; a template whose
// context is ambiguous fails to execute instead of producing unsafe output.
//
// Action language: {{.Field.Key}}, {{$x := pipeline}}, {{$x = pipeline}},
// {{f a b | g}}, literals ("text", `raw`, 12, 1.5, 'c', true, false, nil),
// {{if}}/{{else if}}/{{else}}/{{end}}, {{range}} (with {{else}}, $i, $v :=, {{break}},
// {{continue}}; over lists, maps in key order and integers), {{with}} (with
// {{else with}}/{{else}}), {{define "name"}}, {{template "name" pipeline}},
// {{block "name" pipeline}}, {{/* comments */}}, trim markers {{- and -}}.
// Built-ins: and or not len index slice eq ne lt le gt ge print printf println html js
// urlquery (and/or return the deciding value and stop evaluating there; eq is true when
// its first argument equals any of the others; ints and floats compare with each other).
// A pipeline that ends in html or urlquery where exactly that escaping is needed is not
// escaped twice.
//
// Missing data: a missing map key gives null, and so does any field of null; null
// prints as empty text wherever the escaper writes a value (and as "null" in
// JavaScript), though print and printf show it as "<nil>". A missing record field, or a
// field of anything else, is an execution error.
//
// Escaping: an action's output is escaped for where it stands (HTML text, quoted or
// unquoted attribute values, URLs, srcset, JavaScript code, strings, regexps and
// template literals, CSS values and strings, <title>/<textarea>). A URL from data whose
// scheme is not http, https, mailto or tel becomes "#ZgotmplZ"; a CSS value that could
// break out becomes "ZgotmplZ"; control characters and invalid UTF-8 never pass.
// HTML comments are removed; JavaScript and CSS comments stay, and an action inside one
// is refused. Positions the escaper cannot be sure of (branches that end in different
// contexts, an action in a tag or attribute name, "/" that may start a regexp or a
// division, a tag name or "/*" split by an action, ...) are errors before any output.
//
// A TemplateSet belongs to one thread at a time, with one exception: once escape() has
// run for a template, executing that template only reads the set, so several threads
// may execute it at once (the functions it calls must allow that too).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "tmpl/value.hpp"

namespace zarvo::tmpl {

// Receives the output as it is produced (the view is valid during the call only);
// returns false when the reader is gone, which stops the execution with an error.
using Sink = std::function<bool(std::string_view)>;

// A function as the executor calls it: the evaluated arguments in, a value or an error
// out.
using Function = std::function<base::Result<Value>(std::span<const Value>)>;

namespace detail {
template <class T>
struct Callable : Callable<decltype(&T::operator())> {};
template <class R, class... A>
struct Callable<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct Callable<R(A...)> : Callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...) const> : Callable<R (*)(A...)> {};
template <class C, class R, class... A>
struct Callable<R (C::*)(A...)> : Callable<R (*)(A...)> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

// Converts one argument to a parameter type, or fails with a text naming both kinds.
// Supported parameters: std::int64_t (from int), double (from int or double),
// std::string (from text or trusted HTML), bool (from bool), Value (anything).
base::Result<std::int64_t> argInt(const Value& v, std::size_t index);
base::Result<double> argDouble(const Value& v, std::size_t index);
base::Result<std::string> argString(const Value& v, std::size_t index);
base::Result<bool> argBool(const Value& v, std::size_t index);

template <class P>
base::Result<P> convertArg(const Value& v, std::size_t index) {
  if constexpr (std::is_same_v<P, Value>) {
    return v;
  } else if constexpr (std::is_same_v<P, bool>) {
    return argBool(v, index);
  } else if constexpr (std::is_integral_v<P>) {
    auto r = argInt(v, index);
    if (!r) return std::unexpected(r.error());
    return static_cast<P>(*r);
  } else if constexpr (std::is_floating_point_v<P>) {
    auto r = argDouble(v, index);
    if (!r) return std::unexpected(r.error());
    return static_cast<P>(*r);
  } else if constexpr (std::is_same_v<P, std::string>) {
    return argString(v, index);
  } else {
    static_assert(sizeof(P) == 0, "addFunction: unsupported parameter type");
  }
}

base::Error wrongArgCount(std::size_t want, std::size_t got);

template <class F>
Function wrapFunction(F fn) {
  using Traits = Callable<std::decay_t<F>>;
  using Args = typename Traits::Args;
  using R = typename Traits::Result;
  return [fn = std::move(fn)](std::span<const Value> args) -> base::Result<Value> {
    constexpr std::size_t n = std::tuple_size_v<Args>;
    if (args.size() != n) return std::unexpected(wrongArgCount(n, args.size()));
    Args converted;
    base::Error error;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((ok = ok &&
             [&] {
               auto r = convertArg<std::tuple_element_t<I, Args>>(args[I], I);
               if (!r) {
                 error = r.error();
                 return false;
               }
               std::get<I>(converted) = std::move(*r);
               return true;
             }()),
       ...);
    }
    (std::make_index_sequence<n>{});
    if (!ok) return std::unexpected(error);
    if constexpr (IsResult<R>::value) {
      auto r = std::apply(fn, std::move(converted));
      if (!r) return std::unexpected(r.error());
      if constexpr (std::is_void_v<typename R::value_type>)
        return Value();
      else
        return toValue(*r);
    } else {
      return toValue(std::apply(fn, std::move(converted)));
    }
  };
}
}  // namespace detail

class TemplateSet {
 public:
  explicit TemplateSet(std::string name);
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

  const std::string& name() const;

  // A typed function: each argument is converted to the parameter's type (std::int64_t,
  // double, std::string, bool or Value) and a wrong kind or number of arguments is an
  // execution error. The result may be anything toValue() accepts, or a base::Result
  // of it (an error stops the execution). Register functions before parsing: a name
  // that is not known when a template is parsed is a parse error.
  template <class F>
  void addFunction(std::string name, F fn) {
    addRawFunction(std::move(name), detail::wrapFunction(std::move(fn)));
  }
  // A function that takes its arguments as they come (any number, any kinds).
  void addRawFunction(std::string name, Function fn);

  // Reads the file and adds its content as the template named by the file's base
  // name, plus whatever it defines. A file that cannot be read gives an error like
  // "open templates/footer.html: no such file or directory".
  base::Result<void> parseFile(const std::filesystem::path& file);
  // Parses text as the template `name`, plus whatever it defines.
  base::Result<void> parse(std::string name, std::string_view text);

  bool has(std::string_view name) const;
  std::vector<std::string> templateNames() const;

  // Executes the template named after the set (or `name`) with `data`. Output goes into
  // `out` as it is produced, in pieces of at most 4 KiB (one longer value comes whole);
  // an error stops the execution and what was written stays written. Escaping analysis
  // runs first if the set changed since the last execution; its errors are execution errors.
  base::Result<void> execute(const Sink& out, const Value& data);
  base::Result<void> executeTemplate(const Sink& out, std::string_view name, const Value& data);

  // Runs the escaping analysis for the template `name` now (execute does it on demand).
  base::Result<void> escape(std::string_view name);

  // Stops an execution after this many evaluation steps (0: no limit). Meant for
  // running untrusted templates, as the fuzz tests do.
  void setStepLimit(std::uint64_t steps);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Executes `name` into a string; convenient for tests and small fragments.
base::Result<std::string> executeToString(TemplateSet& set, std::string_view name, const Value& data);

}  // namespace zarvo::tmpl
