#pragma once
// The built-in functions (all but `and` and `or`, which the executor evaluates lazily).
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tmpl/ast.hpp"
#include "tmpl/value.hpp"

namespace zarvo::tmpl {

base::Result<Value> callBuiltin(ast::Builtin b, std::span<const Value> args);

// print: operands joined, with a blank between two operands when neither is a text.
std::string sprint(std::span<const Value> args);

// printf with the verbs %v %s %q %d %x %X %o %O %b %c %U %e %E %f %F %g %G %t %T %%,
// flags "+- #0", width and precision (also as *). Mismatches are written into the
// output as "%!verb(kind=value)" for a wrong operand ("%!d(string=abc)"), "%!verb(MISSING)"
// for a missing one and "%!(EXTRA kind=value, ...)" for operands left over.
std::string formatPrintf(std::string_view format, std::span<const Value> args);

}  // namespace zarvo::tmpl
