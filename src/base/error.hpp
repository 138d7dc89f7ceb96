#pragma once
// Failures are values: every fallible step returns Result<T> and its caller checks it.
#include <expected>
#include <string>

namespace zarvo::base {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace zarvo::base
