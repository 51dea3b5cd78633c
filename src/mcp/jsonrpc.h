// The JSON-RPC 2.0 envelope of the MCP endpoint: the request record read from a POST body, the
// response written back, and the answers the endpoint gives itself ("initialize" and the unknown
// method). Batches are not supported.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace mcp {

// The request, as read from the body: an object whose "method" is a string; "jsonrpc" a string or
// absent (never tested); "id" and "params" any value, null counting as absent. Other keys are
// ignored.
struct JsonRpcRequest {
  std::optional<std::string> jsonrpc;
  std::optional<common::Json> id;  // none: a notification
  std::string method;
  std::optional<common::Json> params;

  bool is_notification() const { return !id.has_value(); }
};

struct JsonRpcError {
  int64_t code = 0;
  std::string message;

  bool operator==(const JsonRpcError&) const = default;
};

// Exactly one of result and error is set in every response the server builds.
struct JsonRpcResponse {
  common::Json id;
  std::optional<common::Json> result;
  std::optional<JsonRpcError> error;
};

inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

// Why a body is refused before any method runs; each maps to one HTTP status.
enum class BodyRefusal {
  not_json,      // 400
  wrong_record,  // 422: not an object, no method, a method that is not a string, a repeated key
};

struct BodyProblem {
  BodyRefusal refusal;
  std::string detail;  // the parser's or the reader's text, made short (a quoted value is cut)
};

// Reads a POST body: JSON nested at most common::kMaxJsonDepth deep, no key repeated in any object,
// and the record above.
std::expected<JsonRpcRequest, BodyProblem> read_request(std::string_view body);

// The compact response text, keys in the order jsonrpc ("2.0"), id, result, error; the result's own
// objects keep their keys sorted.
std::string write_response(const JsonRpcResponse& response);
// The same text for a success whose result is already written compactly (a constant answer
// written once): write_response(success_response(id, result)) with result_text its result.
std::string write_success(const common::Json& id, std::string_view result_text);

JsonRpcResponse success_response(common::Json id, common::Json result);
JsonRpcResponse error_response(common::Json id, int64_t code, std::string message);

// The constant answer to "initialize": protocol "2024-11-05", server "Quillbay MCP" "0.1.0", a tool
// list that never changes. The request's params are not looked at.
JsonRpcResponse handle_initialize(common::Json id);
// -32601 "Method not found".
JsonRpcResponse method_not_found(common::Json id);

}  // namespace mcp
