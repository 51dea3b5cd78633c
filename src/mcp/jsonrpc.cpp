/*
 * Turns a POST body into a request record and builds the response text. read_request refuses a
 * body in one of two ways, as not JSON or as the wrong record, and the caller picks the status
 * from that. Responses are either built as a JsonRpcResponse and written by write_response, or
 * spliced by write_success around a result that is already text.
 */
#include "mcp/jsonrpc.h"

#include "common/quote.h"

namespace mcp {

using common::Json;

namespace {

// The strict parser's text for a repeated key (json_read::duplicate_field); every other failure
// of that parser is the text not being JSON.
bool is_repeated_key(std::string_view detail) { return detail.starts_with("duplicate field `"); }

// The reader's text quotes the value it was given (a top-level string of any size): made short, as
// every error is.
std::unexpected<BodyProblem> wrong_record(std::string_view detail) {
  return std::unexpected(BodyProblem{BodyRefusal::wrong_record, common::shorten_message(detail)});
}

}  // namespace

std::expected<JsonRpcRequest, BodyProblem> read_request(std::string_view body) {
  auto parsed = common::parse_json_strict(body);
  if (!parsed) {
    // A repeated key comes out of the parser as a failure like any other, but the text is still
    // JSON, so it is reported as a wrong record.
    if (is_repeated_key(parsed.error())) return wrong_record(parsed.error());
    return std::unexpected(BodyProblem{BodyRefusal::not_json, parsed.error()});
  }
  Json& value = *parsed;
  if (!value.is_object()) return wrong_record(json_read::invalid_type(value, "struct JsonRpcRequest"));

  JsonRpcRequest request;
  // Optional members: null counts as absent.
  auto member = [&](const char* key) -> Json* {
    auto it = value.find(key);
    return it == value.end() || it->is_null() ? nullptr : &*it;
  };
  // Looked up without the helper above, so a null method is reported as a wrong type and not as
  // missing.
  auto method = value.find("method");
  if (method == value.end()) return wrong_record(json_read::missing_field("method"));
  if (!method->is_string()) return wrong_record(json_read::invalid_type(*method, "a string"));
  request.method = std::move(method->get_ref<std::string&>());
  if (Json* jsonrpc = member("jsonrpc")) {
    if (!jsonrpc->is_string()) return wrong_record(json_read::invalid_type(*jsonrpc, "a string"));
    request.jsonrpc = std::move(jsonrpc->get_ref<std::string&>());
  }
  if (Json* id = member("id")) request.id = std::move(*id);
  if (Json* params = member("params")) request.params = std::move(*params);
  return request;
}

std::string write_response(const JsonRpcResponse& response) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += common::to_compact(response.id);
  if (response.result) {
    out += R"(,"result":)";
    out += common::to_compact(*response.result);
  }
  if (response.error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(response.error->code);
    out += R"(,"message":)";
    // Going through Json quotes and escapes the message, which may hold quotes or line breaks.
    out += common::to_compact(Json(response.error->message));
    out += '}';
  }
  out += '}';
  return out;
}

std::string write_success(const Json& id, std::string_view result_text) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += common::to_compact(id);
  out += R"(,"result":)";
  // Copied in as it stands, with no parsing: text that is not one complete JSON value would break
  // the whole response.
  out += result_text;
  out += '}';
  return out;
}

JsonRpcResponse success_response(Json id, Json result) {
  return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse error_response(Json id, int64_t code, std::string message) {
  return JsonRpcResponse{std::move(id), std::nullopt, JsonRpcError{code, std::move(message)}};
}

JsonRpcResponse handle_initialize(Json id) {
  // Built once, on the first call, and copied into each response, so it must stay free of anything
  // that depends on the request.
  static const Json result = {
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"protocolVersion", "2024-11-05"},
      {"serverInfo", {{"name", "Quillbay MCP"}, {"version", "0.1.0"}}},
  };
  return success_response(std::move(id), result);
}

JsonRpcResponse method_not_found(Json id) { return error_response(std::move(id), kMethodNotFound, "Method not found"); }

}  // namespace mcp
