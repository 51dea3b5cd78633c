// The Codex app-server's standard output as the adapter reads it: split into lines with the
// adapter's limits (the bound lowered so that fuzz inputs reach it), each line read as one JSON-RPC
// message, and each message placed as a waiting request places it.
//
// Properties: the stream's line properties (support/line_stream.h); every line gives one message
// or one "codex_protocol_error" naming the line; a message is a server request, a notification
// with a text method, the reply carrying the request's id, or something else; a server request's
// answer carries its id unchanged and a result object.
#include "codex_adapter/jsonrpc_client.h"
#include "support/fuzz_check.h"
#include "support/line_stream.h"

namespace {

using common::Json;
using codex_adapter::MessageRole;

constexpr std::string_view kRequestId = "3f2b8c1e-5d4a-4e6b-9a7c-1d2e3f4a5b6c";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  process_stream::LineLimits limits = codex_adapter::app_server_line_limits();
  limits.max_line_bytes = 512;
  const auto lines = fuzz::split_checked(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  for (const fuzz::StreamLine& l : lines) {
    auto message = codex_adapter::parse_app_server_line(l.line);
    if (!message) {
      FUZZ_CHECK(message.error().code == "codex_protocol_error", "an unreadable line is a protocol error");
      FUZZ_CHECK(message.error().message.starts_with("Invalid Codex app-server JSON-RPC line: "),
                 "an unreadable line's error says so");
      fuzz::note_outcome("invalid line: " + message.error().message.substr(0, 80));
      continue;
    }
    switch (codex_adapter::message_role(*message, kRequestId)) {
      case MessageRole::server_request: {
        const Json reply = codex_adapter::server_request_reply(*message, codex_adapter::ApprovalAnswer::decline);
        FUZZ_CHECK(reply.at("id") == message->at("id"), "a server request is answered under its own id");
        FUZZ_CHECK(reply.at("result").is_object(), "a server request's answer has a result object");
        fuzz::note_outcome("server request");
        break;
      }
      case MessageRole::notification:
        FUZZ_CHECK(message->at("method").is_string(), "a notification has a text method");
        fuzz::note_outcome("notification");
        break;
      case MessageRole::reply:
        FUZZ_CHECK(message->at("id") == kRequestId, "a reply carries the request's id");
        if (auto error = message->find("error"); error != message->end())
          fuzz::note_outcome("error reply: " + codex_adapter::format_jsonrpc_error(*error).substr(0, 40));
        else
          fuzz::note_outcome("reply");
        break;
      case MessageRole::other:
        fuzz::note_outcome("dropped");
        break;
    }
  }
  return 0;
}
