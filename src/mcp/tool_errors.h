// The error codes tools answer with, beside the envelope's own (jsonrpc.h), and a shorthand for a
// tool's failure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "mcp/jsonrpc.h"
#include "mcp/tool_call.h"

namespace mcp {

inline constexpr int64_t kTemplateOrOutputFailed = -32001;  // the template store or an output registration
inline constexpr int64_t kThreadControlFailed = -32003;     // the thread-control service refused or failed
inline constexpr int64_t kInvalidStoredPayload = -32004;    // a stored node payload that is not JSON
inline constexpr int64_t kGraphReadFailed = -32006;         // the store or git failed, or no such graph object
inline constexpr int64_t kDiffFailed = -32007;              // the diff of two commits failed

inline std::unexpected<PendingError> tool_error(int64_t code, std::string message) {
  return std::unexpected(PendingError{code, std::move(message)});
}

}  // namespace mcp

// The value of a std::expected<T, PendingError>, or a return of its error unchanged from the
// enclosing function (which returns some std::expected<U, PendingError>).
#define TRY_TOOL(expr)                                                                          \
  ({                                                                                            \
    auto qb_tool_result_ = (expr);                                                              \
    if (!qb_tool_result_.has_value()) return std::unexpected(std::move(qb_tool_result_).error()); \
    std::move(*qb_tool_result_);                                                                \
  })
