#pragma once
// Failures are values: every fallible step returns Result<T> and its caller checks it.
#include <expected>
#include <string>
#include <system_error>

namespace zarvo::base {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// The system's text for an error number, as it writes it: "No such file or directory".
inline std::string errnoText(int err) { return std::generic_category().message(err); }

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error{std::move(message)}); }

}  // namespace zarvo::base
