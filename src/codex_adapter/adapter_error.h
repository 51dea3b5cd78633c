// The Codex adapter's error value: a fixed snake_case code beside the message, so that a reader of
// the adapter's output can classify a failure without parsing its text. Every fallible step of
// the adapter returns AdapterResult; the mode dispatcher reports the error as the error pair.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace codex_adapter {

struct AdapterError {
  std::string code;     // e.g. "bad_args", "codex_cli_missing", "codex_transport_closed"
  std::string message;  // the display text; the code is not part of it

  static AdapterError make(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
  bool operator==(const AdapterError&) const = default;
};

template <class T>
using AdapterResult = std::expected<T, AdapterError>;

inline std::unexpected<AdapterError> adapter_fail(std::string code, std::string message) {
  return std::unexpected<AdapterError>(AdapterError::make(std::move(code), std::move(message)));
}

}  // namespace codex_adapter

// ADAPTER_TRY(expr): the value of an AdapterResult, or returns its error from the enclosing
// function (which must return an AdapterResult of any type).
#define ADAPTER_TRY(expr)                                                                  \
  ({                                                                                       \
    auto qb_adapter_try_ = (expr);                                                         \
    if (!qb_adapter_try_.has_value())                                                      \
      return std::unexpected<::codex_adapter::AdapterError>(std::move(qb_adapter_try_).error()); \
    ::codex_adapter::detail::take(std::move(qb_adapter_try_));                             \
  })

namespace codex_adapter::detail {
template <class T>
T take(std::expected<T, AdapterError>&& r) {
  return std::move(*r);
}
inline void take(std::expected<void, AdapterError>&&) {}
}  // namespace codex_adapter::detail
