#pragma once

#include <expected>
#include <string>

namespace wickerlane {

// A failure as a value: what was being done and why it failed.
// Error texts never reach the console; they exist for callers and tests.
struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace wickerlane
