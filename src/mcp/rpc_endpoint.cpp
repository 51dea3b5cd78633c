/*
 * Routes one POST body to its answer and decides a GET by its Accept header. A body that cannot be
 * read is refused with an HTTP status, while an unknown method or a closing application is
 * reported as a JSON-RPC error inside a 200. The two fixed results come from text built on first
 * use. A "tools/call" goes on to handle_tools_call with a callback that wraps its response; on the
 * other paths the answer has been given before null is returned.
 */
#include "mcp/rpc_endpoint.h"

#include "log/backend_log_lines.h"
#include "log/logging.h"
#include "mcp/catalogue.h"
#include "mcp/dispatch.h"
#include "mcp/jsonrpc.h"

namespace mcp {

using common::Json;

namespace {

void log_line(std::string_view text) { logging::backend_log(text); }

HttpAnswer json_answer(std::string text) {
  log_line("[MCP] Response: " + text);
  return HttpAnswer{200, "application/json", std::move(text), {}};
}

HttpAnswer json_answer(const JsonRpcResponse& response) { return json_answer(write_response(response)); }

// The request's own log lines. A request answered at once writes them with its answer in one
// append (a client polling the catalogue pays one log write, not three); a tool call writes them
// before it runs, so a long call still shows in the log while it runs.
struct RequestLogLines {
  std::string request;
  std::string headers;

  void write() const { logging::backend_log_lines({request, headers}); }
  HttpAnswer answer(std::string text) const {
    logging::backend_log_lines({request, headers, "[MCP] Response: " + text});
    return HttpAnswer{200, "application/json", std::move(text), {}};
  }
};

// The results that never change, written once.
const std::string& initialize_result_text() {
  // A local static is initialised once, even when first requests arrive together. The handler gets
  // a null here, so what a client sends as parameters does not affect this answer.
  static const std::string text = common::to_compact(*handle_initialize(Json()).result);
  return text;
}
const std::string& tools_list_result_text() {
  static const std::string text = common::to_compact(tool_catalogue());
  return text;
}

// Visible ASCII and tab only; anything else counts as no Accept header at all.
bool is_visible_ascii(std::string_view text) {
  // A byte above 0x7f is negative where char is signed and above 0x7e where it is not, so one of
  // the two comparisons rejects it on either platform.
  for (char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

std::shared_ptr<PendingToolCall> handle_rpc(const McpState& state, const app::McpCaller& caller, std::string_view body,
                                            const HeaderFields& headers, std::function<void(HttpAnswer)> answer) {
  auto request = read_request(body);
  if (!request) {
    const BodyProblem& problem = request.error();
    if (problem.refusal == BodyRefusal::not_json)
      answer(text_answer(400, "Failed to parse the request body as JSON: " + problem.detail));
    else answer(text_answer(422, "Failed to deserialize the JSON body into the target type: " + problem.detail));
    return nullptr;
  }
  // Built before the id is moved out of the request further down, since the first line prints it.
  const RequestLogLines lines{
      "[MCP] POST request: method=" + log_safe(request->method) +
          " id=" + (request->id ? common::to_compact(*request->id) : std::string("None")),
      "[MCP] Headers: " + headers_log_text(headers)};
  if (request->is_notification()) {
    logging::backend_log_lines({lines.request, lines.headers, "[MCP] Notification received: " + log_safe(request->method)});
    answer(HttpAnswer{202, "", "", {}});
    return nullptr;
  }
  // Holds a value here: requests without an id were answered as notifications above.
  Json id = std::move(*request->id);
  if (request->method == "initialize") {
    answer(lines.answer(write_success(id, initialize_result_text())));
    return nullptr;
  }
  if (request->method == "tools/list") {
    answer(lines.answer(write_success(id, tools_list_result_text())));
    return nullptr;
  }
  if (request->method != "tools/call") {
    answer(lines.answer(write_response(method_not_found(std::move(id)))));
    return nullptr;
  }
  // The two fixed answers need no application and are given even during shutdown; only a tool call
  // has to hold it.
  auto live = state.app.lock();
  if (!live) {
    answer(lines.answer(write_response(error_response(std::move(id), kInternalError, "The application is shutting down."))));
    return nullptr;
  }
  lines.write();
  // The callback owns the answer function and captures nothing by reference, because the response
  // may arrive after this function has returned.
  return handle_tools_call(*state.tools, state.context, *live, caller, std::move(id), request->params,
                           [answer = std::move(answer)](JsonRpcResponse response) { answer(json_answer(response)); });
}

HttpAnswer handle_sse(std::optional<std::string_view> accept, const HeaderFields& headers) {
  log_line("[MCP] GET SSE request received");
  log_line("[MCP] GET Headers: " + headers_log_text(headers));
  if (accept && !is_visible_ascii(*accept)) accept.reset();
  log_line("[MCP] Accept header: " + (accept ? std::string(*accept) : std::string("<none>")));
  if (accept && accept->find("text/event-stream") != std::string_view::npos) {
    log_line("[MCP] Returning SSE response");
    return HttpAnswer{200,
                      "text/event-stream",
                      ": heartbeat\n\n",
                      {{"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}}};
  }
  log_line("[MCP] Rejecting - no SSE accept header");
  return text_answer(405, "SSE stream requires Accept: text/event-stream");
}

}  // namespace mcp
