#pragma once
// Errors as values: a message, an optional cause and an identity so that sentinel errors stay
// recognisable through any number of wraps.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common {

class Error {
 public:
  Error() = default;  // no error

  // A new error with a message and no cause.
  static Error New(std::string message);
  // A sentinel: compare with Is(); each call makes a distinct identity. Its identity is never
  // freed: sentinels are globals, and a thread still running at exit may copy one after static
  // destruction has begun.
  static Error Sentinel(std::string message);

  // "<context>: <cause message>", keeping the cause for Is().
  static Error Wrap(const Error& cause, std::string_view context);
  // A message written in full by the caller (for "%w" in the middle), keeping the cause.
  static Error WithCause(const Error& cause, std::string message);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  const std::string& Message() const;
  // Whether this error or any error in its cause chain is `target`.
  bool Is(const Error& target) const;
  // The wrapped cause; a no-error value when there is none.
  Error Cause() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// Either a value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The error; a no-error value when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
