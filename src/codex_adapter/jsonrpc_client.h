// The one speaker of the Codex app-server dialogue: newline-delimited JSON-RPC over the child's
// standard input and output, without a "jsonrpc" member. Requests carry a fresh UUID v4 id matched
// as text; notifications that arrive while a request waits are kept, in order, in the pending
// queue; the server's own requests (approvals, elicitations) are answered at once by the client.
//
// Only the thread that owns the client reads (request, read_message, the pending queue). Writes may
// also come from another thread (a turn's steering) through the shared writer, each message one
// whole line under the writer's lock. There is no time-out: a request blocks until its reply, an
// error, or the end of the child's output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codex_adapter/adapter_error.h"
#include "common/json.h"
#include "process/child_process.h"
#include "process/line_splitter.h"
#include "process/streaming_child.h"

namespace codex_adapter {

struct JsonRpcNotification {
  std::string method;
  common::Json params;  // an empty object when the message had no "params"; null stays null
  bool operator==(const JsonRpcNotification&) const = default;
};

// How the client answers the server's approval requests ("item/commandExecution/requestApproval",
// "item/fileChange/requestApproval"). Turns whose permission mode keeps the agent inside its
// worktree decline, so an escalation never writes outside it; full access and the probes accept.
enum class ApprovalAnswer { accept, decline };

// The answer for a turn's permission mode: decline for "safe-write" and "fully-isolated", accept
// otherwise (full access, or no mode given).
ApprovalAnswer approval_answer_for(const std::optional<std::string>& permission_mode);

// The standard error lines a client keeps for its messages: the latest 400, oldest first. A line
// that is not valid UTF-8 is skipped.
inline constexpr size_t kStderrTailLines = 400;
// How many of them the end-of-output message shows.
inline constexpr size_t kStderrTailShown = 40;

// How the child's standard output is split into lines: up to 256 MiB whole, a longer line cut to
// its head and the marker (it then fails to read as JSON and ends the dialogue).
process_stream::LineLimits app_server_line_limits();

// One line of the child's standard output read as JSON. A line that is not one JSON value (a blank
// line included) fails with "codex_protocol_error" and "Invalid Codex app-server JSON-RPC line:
// {parser error}: {quoted line}".
AdapterResult<common::Json> parse_app_server_line(const std::string& line);

// What a message read while a request waits is to that request: a request of the server's own
// (a "method" and an "id"), a notification (a string "method", no "id"), the reply (no "method",
// the id equal to the request's as text) or something else, which is dropped.
enum class MessageRole { server_request, notification, reply, other };
MessageRole message_role(const common::Json& message, std::string_view request_id);

// The answer to a server request: {"id": its id unchanged (null when absent), "result"}, the
// result as handle_server_request describes.
common::Json server_request_reply(const common::Json& message, ApprovalAnswer approvals);

// The child's standard input, shared by the client and a turn's steering thread. Each message is
// queued whole, one line, while the writer's lock is held, so lines never interleave.
class JsonRpcWriter {
 public:
  // Writes the message's compact JSON and "\n" as one line. Where the app-server is behind by more
  // than the pipe queue's 16 MiB, or the line alone is longer, it waits (without a time limit, as a
  // request waits for its reply) until the line fits, so every message goes whatever its size.
  // Fails with "codex_transport_closed" and "Could not write to Codex app-server: {error}".
  AdapterResult<void> write(const common::Json& message);
  // As write, for a line already built (its compact JSON and "\n"): moved into the write queue as
  // it is, so a message too large to be held twice is never copied.
  AdapterResult<void> write_line(std::string line);
  // As write, for a message that is answered for: ok only once the app-server's pipe has taken the
  // whole line, at most `wait` in all, waiting for the writer (a long write ahead of it may wait
  // for room without limit) and for room included; then "Could not write to Codex app-server:
  // Timed out writing to Codex app-server stdin", and the app-server never gets the line whole
  // (process_stream's write_line_within). Other writes wait behind it.
  AdapterResult<void> write_within(const common::Json& message, std::chrono::milliseconds wait);

 private:
  friend class JsonRpcClient;
  AdapterResult<void> send(std::string line, std::optional<std::chrono::milliseconds> wait);
  AdapterResult<void> failed(const std::string& error) const;
  std::timed_mutex mutex_;
  process_stream::StreamingChild* child_ = nullptr;  // none once the client is released
  std::string label_;
};

class JsonRpcClient {
 public:
  // Starts the command as a long-lived child with three pipes, in a process group of its own.
  // Fails with the operating system's error text of the start.
  static Result<std::unique_ptr<JsonRpcClient>> spawn(child_process::Command command, ApprovalAnswer approvals);

  // Releasing the client kills the child's group (no grace) and reaps it.
  ~JsonRpcClient();
  JsonRpcClient(const JsonRpcClient&) = delete;
  JsonRpcClient& operator=(const JsonRpcClient&) = delete;

  // "initialize" with {"capabilities": {"experimentalApi": true}, "clientInfo": {"name", "title",
  // "version": "0.3.4"}} (its result discarded), then the notification "initialized" with {}.
  AdapterResult<void> handshake(const std::string& client_name, const std::string& client_title);

  // Sends {"id", "method", "params"} and reads until the reply to that id: server requests are
  // answered meanwhile, notifications queued, anything else dropped. Returns the reply's "result"
  // (null when absent); a reply with an "error" member, whatever its value, fails with
  // "codex_jsonrpc_error" and "Codex app-server {method} failed: {error text}".
  AdapterResult<common::Json> request(const std::string& method, const common::Json& params);

  // As request, for a message too large to be held twice: `line` is the whole request, {"id": id,
  // "method": method, "params"} as compact JSON and "\n", and goes to the write queue without a copy.
  AdapterResult<common::Json> request_line(const std::string& method, const std::string& id, std::string line);

  // Sends {"method", "params"}.
  AdapterResult<void> notify(const std::string& method, const common::Json& params);

  // The next line of the child's standard output as JSON. Fails with "codex_transport_closed" and
  // "Codex app-server closed stdout. stderr_tail={last 40 stderr lines joined with \n}" at its end,
  // "Could not read Codex app-server stdout: {error}" when it could not be read, and
  // "codex_protocol_error" with "Invalid Codex app-server JSON-RPC line: {parser error}: {quoted
  // line}" for a line that is not one JSON value (a blank line included). A line that is not
  // valid UTF-8 is decoded with U+FFFD in place of the bad bytes, never dropped.
  AdapterResult<common::Json> read_message();

  // Answers one server request with {"id": its id unchanged, "result"}: approvals as the client's
  // ApprovalAnswer says, an elicitation with {"action": "accept", "content": null} in "url" mode and
  // {"action": "accept", "content": {}} otherwise, any other method with {}.
  AdapterResult<void> handle_server_request(const common::Json& message);

  // The oldest notification queued during a request, taken off the queue.
  std::optional<JsonRpcNotification> take_pending();
  size_t pending_count() const { return pending_.size(); }

  std::shared_ptr<JsonRpcWriter> writer() const { return writer_; }
  std::vector<std::string> stderr_tail() const;
  pid_t pid() const;

  struct Inbox;

 private:
  JsonRpcClient(std::unique_ptr<process_stream::StreamingChild> child, std::shared_ptr<Inbox> inbox,
                std::shared_ptr<JsonRpcWriter> writer, ApprovalAnswer approvals);
  // Reads until the reply to the request with this id (request).
  AdapterResult<common::Json> await_reply(const std::string& method, const std::string& id);

  std::deque<JsonRpcNotification> pending_;
  std::unique_ptr<process_stream::StreamingChild> child_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<JsonRpcWriter> writer_;
  ApprovalAnswer approvals_;
};

// The text of a JSON-RPC error value: its "message" when that is a string, else the compact JSON
// of the whole value (a bare string keeps its quotes, null is "null").
std::string format_jsonrpc_error(const common::Json& error);

}  // namespace codex_adapter
