#pragma once
// Lexer and parser of the action language.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tmpl/ast.hpp"

namespace zarvo::tmpl {

// Resolves a function name to the index of a registered function, or -1.
using FunctionLookup = std::function<int(std::string_view)>;

// Parses `source` as the template `name`. The result holds that template first, then
// the templates it defines in the order of their definitions.
base::Result<std::vector<std::unique_ptr<ast::Tree>>> parseTemplates(std::string name,
                                                                     std::shared_ptr<const std::string> source,
                                                                     const FunctionLookup& lookup);

// Built-in function by name.
ast::Builtin builtinByName(std::string_view name);

// The largest nesting of control structures and parentheses a template may use.
inline constexpr int kMaxNesting = 100;

}  // namespace zarvo::tmpl
