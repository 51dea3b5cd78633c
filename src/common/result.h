// Errors as values. A fallible operation returns Result<T>: the value, or the exact message text
// that users see. Messages cross module and command boundaries unchanged. A Result that is
// dropped unread is a compiler warning: an error nobody looks at is an error lost.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Result of an operation that yields nothing but can fail.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

namespace common::detail {
template <class T>
T take_value(std::expected<T, std::string>&& r) {
  return std::move(*r);
}
inline void take_value(std::expected<void, std::string>&&) {}
}  // namespace common::detail

// TRY(expr): evaluates to the value of a Result, or returns its error from the enclosing function
// (which must return a Result of any type). Works for Result<void> too.
#define TRY(expr)                                                            \
  ({                                                                         \
    auto qb_try_result_ = (expr);                                            \
    if (!qb_try_result_.has_value())                                         \
      return std::unexpected<std::string>(std::move(qb_try_result_).error()); \
    ::common::detail::take_value(std::move(qb_try_result_));                 \
  })
