#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace wickerlane {

// What kind of failure it was, for callers that act on it; the message is
// for people. Set by the one translator of each platform's errors.
enum class ErrorKind {
  other,
  notFound,  // no such file, folder or program
  exists,
  refused,   // no permission, a read-only file system, a tag that does not verify
  timedOut,
  invalid,   // input that cannot be what it claims to be
  noSpace,   // the disk or the quota is full
  io,
};

// A failure as a value: what was being done and why it failed.
// Error texts never reach the console; they exist for callers and tests.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

// A failure on its way into a Result, as std::unexpected is for
// std::expected.
struct Failure {
  Error error;
};

inline Failure fail(std::string message) { return Failure{Error{std::move(message)}}; }
inline Failure fail(ErrorKind kind, std::string message) { return Failure{Error{std::move(message), kind}}; }
inline Failure fail(Error error) { return Failure{std::move(error)}; }

// The value of an operation, or the Error it failed with: the part of
// std::expected that the program uses. (A type of our own because clang 14,
// which builds the fuzz targets, cannot compile libstdc++'s std::expected.)
template <class T>
class [[nodiscard]] Result {
 public:
  Result() : state_(std::in_place_index<0>) {}
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, Result> &&
                                                  !std::is_same_v<std::decay_t<U>, Failure>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }

  T& value() & { return checked(), std::get<0>(state_); }
  const T& value() const& { return checked(), std::get<0>(state_); }
  T&& value() && { return checked(), std::get<0>(std::move(state_)); }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const { return std::get<1>(state_); }

 private:
  void checked() const {
    if (!has_value()) throw std::logic_error("no value: " + error().message);
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.error)), failed_(true) {}
  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace wickerlane
