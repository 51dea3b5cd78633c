// A POST body of the MCP endpoint, answered as the "/mcp" route answers it once the access checks
// have passed: read as a JSON-RPC request, then "initialize", "tools/list", "tools/call" (no tool
// family registered, so a routed name is answered as not available yet) or any other method.
//
// Properties, against an independent reading of the same text by the JSON library's event parser:
// - every body is answered exactly once, before the call returns;
// - text that is not one JSON value, or is nested deeper than the depth limit, is the 400 refusal
//   "Failed to parse the request body as JSON: …"; valid text that repeats a key anywhere, is not an
//   object, has no text "method" or a "jsonrpc" that is not text is the 422 refusal "Failed to
//   deserialize the JSON body into the target type: …"; both refusals stay short;
// - a request without an id (or with a null one) is the empty 202;
// - any other request is a 200 JSON-RPC envelope: "jsonrpc" "2.0", the request's id unchanged, and
//   exactly one of a result and an error, the one the method calls for.
#include <fcntl.h>

#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/quote.h"
#include "mcp/catalogue.h"
#include "mcp/jsonrpc.h"
#include "mcp/rpc_endpoint.h"
#include "support/fuzz_check.h"
#include "support/json_events.h"

namespace {

using common::Json;

// Validity, the deepest nesting and whether any object repeats a key.
class Oracle : public fuzz::JsonEvents {
 public:
  size_t max_depth = 0;
  bool repeated_key = false;

  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    repeated_key = repeated_key || !keys_.back().insert(name).second;
    return true;
  }

 private:
  bool open() {
    keys_.emplace_back();
    max_depth = std::max(max_depth, keys_.size());
    return true;
  }
  bool close() {
    keys_.pop_back();
    return true;
  }
  std::vector<std::set<std::string>> keys_;
};

// A refusal is its fixed words and the reader's text, which is made short as every error is.
bool is_short_refusal(std::string_view body) {
  size_t chars = 0;
  for (char c : body) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars <= 64 + common::kMaxMessageChars + 1;
}

struct Fixture {
  Fixture()
      : app(app::AppOptions{.dirs = {}, .event_sink = {}, .channel_sink = {}, .clock = {}, .worker_threads = 1}),
        state{app::WeakAppHandle(app), std::make_shared<const mcp::ToolTable>(), {}},
        caller{"run-fuzz", "node-fuzz", std::nullopt} {}
  app::AppHandle app;
  mcp::McpState state;
  app::McpCaller caller;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The error a request calls for; none when it calls for a result.
std::optional<std::pair<int64_t, std::string>> expected_error(const std::string& method, const Json* params) {
  if (method == "initialize" || method == "tools/list") return std::nullopt;
  if (method != "tools/call") return std::pair<int64_t, std::string>{mcp::kMethodNotFound, "Method not found"};
  const Json* name = params && params->is_object() ? member(*params, "name") : nullptr;
  if (!name || !name->is_string() || !mcp::routed_tool(name->get_ref<const std::string&>()))
    return std::pair<int64_t, std::string>{mcp::kInvalidParams, "Unknown tool"};
  return std::pair<int64_t, std::string>{mcp::kInternalError,
                                         "Tool " + name->get<std::string>() + " is not available yet"};
}

void check_envelope(const mcp::HttpAnswer& answer, const Json& request) {
  FUZZ_CHECK(answer.status == 200 && answer.content_type == "application/json", "a request is answered 200 JSON");
  FUZZ_CHECK(answer.body.starts_with(R"({"jsonrpc":"2.0","id":)"), "the envelope starts with its version and id");
  auto reply = common::parse_json_strict(answer.body);
  FUZZ_CHECK(reply.has_value() && reply->is_object(), "the envelope is one JSON object");
  FUZZ_CHECK(reply->at("jsonrpc") == "2.0", "the envelope names JSON-RPC 2.0");
  FUZZ_CHECK(reply->contains("id") && reply->at("id") == request.at("id"), "the envelope carries the request's id");
  const bool has_result = reply->contains("result"), has_error = reply->contains("error");
  FUZZ_CHECK(has_result != has_error, "exactly one of result and error");
  FUZZ_CHECK(reply->size() == 3, "the envelope holds nothing else");

  const std::string& method = request.at("method").get_ref<const std::string&>();
  const auto error = expected_error(method, member(request, "params"));
  if (!error) {
    FUZZ_CHECK(has_result, "the method's result");
    if (method == "tools/list") FUZZ_CHECK(reply->at("result") == mcp::tool_catalogue(), "tools/list is the catalogue");
    else FUZZ_CHECK(reply->at("result").value("protocolVersion", "") == "2024-11-05", "initialize names the protocol");
    fuzz::note_outcome("result: " + method);
    return;
  }
  FUZZ_CHECK(has_error, "the method's error");
  const Json& e = reply->at("error");
  FUZZ_CHECK(e.is_object() && e.size() == 2, "an error holds its code and message only");
  FUZZ_CHECK(e.at("code").is_number_integer() && e.at("code").get<int64_t>() == error->first, "the error's code");
  FUZZ_CHECK(e.at("message") == error->second, "the error's message");
  fuzz::note_outcome("error: " + std::to_string(error->first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Oracle oracle;
  const bool valid = oracle.read(body);

  Fixture& f = fixture();
  std::vector<mcp::HttpAnswer> answers;
  auto pending = mcp::handle_rpc(f.state, f.caller, body, {{"content-type", "application/json"}},
                                 [&answers](mcp::HttpAnswer answer) { answers.push_back(std::move(answer)); });
  FUZZ_CHECK(answers.size() == 1, "every body is answered exactly once, at once");
  const mcp::HttpAnswer& answer = answers.front();

  if (!valid || oracle.max_depth > common::kMaxJsonDepth) {
    FUZZ_CHECK(answer.status == 400, "text that is not JSON within the depth limit is refused 400");
    FUZZ_CHECK(answer.body.starts_with("Failed to parse the request body as JSON: "), "the 400 refusal's words");
    FUZZ_CHECK(is_short_refusal(answer.body), "a refusal stays short");
    fuzz::note_outcome("400: " + answer.body.substr(0, 80));
    return 0;
  }
  const Json request = Json::parse(body);
  const bool record = request.is_object() && !oracle.repeated_key && request.contains("method") &&
                      request.at("method").is_string() &&
                      (!member(request, "jsonrpc") || member(request, "jsonrpc")->is_string());
  if (!record) {
    FUZZ_CHECK(answer.status == 422, "valid JSON that is not a request record is refused 422");
    FUZZ_CHECK(answer.body.starts_with("Failed to deserialize the JSON body into the target type: "),
               "the 422 refusal's words");
    FUZZ_CHECK(is_short_refusal(answer.body), "a refusal stays short");
    fuzz::note_outcome("422: " + answer.body.substr(0, 100));
    return 0;
  }
  if (!member(request, "id")) {
    FUZZ_CHECK(answer.status == 202 && answer.body.empty() && answer.content_type.empty(),
               "a notification is the empty 202");
    fuzz::note_outcome("202 notification");
    return 0;
  }
  check_envelope(answer, request);
  return 0;
}
