#include "codex_adapter/jsonrpc_client.h"

#include "common/ids.h"
#include "common/quote.h"
#include "process/streaming_child.h"

namespace codex_adapter {

using common::Json;

namespace {

constexpr const char* kLabel = "Codex app-server";
// Lines of standard output waiting for the reader stop the child's pump beyond this many bytes, so
// a child that writes faster than the adapter reads cannot fill memory.
constexpr size_t kMaxQueuedBytes = 64u << 20;
// A single line may be this long; app-server lines (model lists, tool output) stay far below.
constexpr size_t kMaxLineBytes = 256u << 20;

std::string without_prefix(const std::string& text, const std::string& prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

std::string compact_line(const Json& message) {
  std::string line = common::to_compact(message);
  line.push_back('\n');
  return line;
}

}  // namespace

// What the child's watcher hands to the reading thread.
struct JsonRpcClient::Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  size_t queued_bytes = 0;
  bool ended = false;                  // standard output is read to its end
  std::optional<std::string> failure;  // the child could not be watched
  bool closing = false;                // the client is being released: stop holding lines back
  std::deque<std::string> stderr_tail;
};

ApprovalAnswer approval_answer_for(const std::optional<std::string>& permission_mode) {
  if (permission_mode && (*permission_mode == "safe-write" || *permission_mode == "fully-isolated"))
    return ApprovalAnswer::decline;
  return ApprovalAnswer::accept;
}

AdapterResult<void> JsonRpcWriter::write(const Json& message) { return send(compact_line(message), std::nullopt); }

AdapterResult<void> JsonRpcWriter::write_line(std::string line) { return send(std::move(line), std::nullopt); }

AdapterResult<void> JsonRpcWriter::write_within(const Json& message, std::chrono::milliseconds wait) {
  return send(compact_line(message), wait);
}

AdapterResult<void> JsonRpcWriter::failed(const std::string& error) const {
  return adapter_fail("codex_transport_closed", "Could not write to Codex app-server: " + error);
}

AdapterResult<void> JsonRpcWriter::send(std::string line, std::optional<std::chrono::milliseconds> wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = wait ? Clock::now() + *wait : Clock::time_point::max();
  // A write without a time limit may hold the lock while it waits for room in the pipe's queue, as
  // long as the app-server takes: a timed write waits for it only within its own bound.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!wait) lock.lock();
  else if (!lock.try_lock_until(deadline)) return failed("Timed out writing to " + label_ + " stdin");
  if (!child_) return failed("stdin is closed");
  if (wait) {
    // Answered for: the app-server gets the whole line or never a line it can act on.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration::zero()));
    auto written = child_->write_line_within(std::move(line), left);
    if (!written) return failed(written.error().kind == child_pump::StdinError::Kind::failed ? written.error().os_error
                                                                                           : written.error().text);
    return {};
  }
  // Without a time limit the line waits for room in the pipe's queue: a turn/start carrying large
  // images is longer than the queue's bound and goes once what is ahead of it has been taken.
  if (Status written = child_->write_stdin_when_room(std::move(line)); !written)
    return failed(without_prefix(written.error(), "Failed to write to " + label_ + " stdin: "));
  return {};
}

Result<std::unique_ptr<JsonRpcClient>> JsonRpcClient::spawn(child_process::Command command, ApprovalAnswer approvals) {
  auto inbox = std::make_shared<Inbox>();
  process_stream::StreamHandlers handlers;
  handlers.on_stdout_line = [inbox](std::string line) {
    std::unique_lock lock(inbox->mutex);
    inbox->changed.wait(lock, [&] {
      return inbox->closing || inbox->lines.empty() || inbox->queued_bytes + line.size() <= kMaxQueuedBytes;
    });
    inbox->queued_bytes += line.size();
    inbox->lines.push_back(std::move(line));
    inbox->changed.notify_all();
  };
  handlers.on_stderr_line = [inbox](std::string line) {
    std::lock_guard lock(inbox->mutex);
    if (inbox->stderr_tail.size() >= kStderrTailLines) inbox->stderr_tail.pop_front();
    inbox->stderr_tail.push_back(std::move(line));
  };
  handlers.on_exit = [inbox](Result<process_stream::StreamExit> exit) {
    std::lock_guard lock(inbox->mutex);
    inbox->ended = true;
    if (!exit) inbox->failure = exit.error();
    inbox->changed.notify_all();
  };
  process_stream::StreamOptions options;
  options.lines = app_server_line_limits();
  // Standard error is only kept for messages: a line of it that is not valid UTF-8 is skipped,
  // while a protocol line is decoded and read (read_message).
  options.stderr_lines = app_server_line_limits();
  options.stderr_lines->drop_invalid_utf8 = true;
  options.stop_grace = std::chrono::milliseconds(0);  // releasing the client kills the child outright
  // Handlers run on the child's watcher thread: they only queue, and the reader waits on the inbox.
  auto run_inline = [](std::function<void()> task) { task(); };
  auto child = process_stream::StreamingChild::start(std::move(command), kLabel, std::move(options), run_inline,
                                                     std::move(handlers));
  if (!child) return fail(without_prefix(child.error(), std::string("Failed to run ") + kLabel + ": "));
  auto writer = std::make_shared<JsonRpcWriter>();
  writer->child_ = child->get();
  writer->label_ = kLabel;
  return std::unique_ptr<JsonRpcClient>(new JsonRpcClient(std::move(*child), std::move(inbox), std::move(writer), approvals));
}

JsonRpcClient::JsonRpcClient(std::unique_ptr<process_stream::StreamingChild> child, std::shared_ptr<Inbox> inbox,
                             std::shared_ptr<JsonRpcWriter> writer, ApprovalAnswer approvals)
    : child_(std::move(child)), inbox_(std::move(inbox)), writer_(std::move(writer)), approvals_(approvals) {}

JsonRpcClient::~JsonRpcClient() {
  {
    std::lock_guard lock(writer_->mutex_);
    writer_->child_ = nullptr;
  }
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->closing = true;
    inbox_->changed.notify_all();
  }
  child_.reset();  // stops the group and waits for the watcher, which reaps the child
}

pid_t JsonRpcClient::pid() const { return child_->pid(); }

std::vector<std::string> JsonRpcClient::stderr_tail() const {
  std::lock_guard lock(inbox_->mutex);
  return {inbox_->stderr_tail.begin(), inbox_->stderr_tail.end()};
}

AdapterResult<void> JsonRpcClient::handshake(const std::string& client_name, const std::string& client_title) {
  Json params = {{"capabilities", {{"experimentalApi", true}}},
                 {"clientInfo", {{"name", client_name}, {"title", client_title}, {"version", "0.3.4"}}}};
  ADAPTER_TRY(request("initialize", params));
  return notify("initialized", Json::object());
}

AdapterResult<void> JsonRpcClient::notify(const std::string& method, const Json& params) {
  return writer_->write(Json{{"method", method}, {"params", params}});
}

AdapterResult<Json> JsonRpcClient::request(const std::string& method, const Json& params) {
  const std::string id = common::new_uuid_v4();
  ADAPTER_TRY(writer_->write(Json{{"id", id}, {"method", method}, {"params", params}}));
  return await_reply(method, id);
}

AdapterResult<Json> JsonRpcClient::request_line(const std::string& method, const std::string& id, std::string line) {
  ADAPTER_TRY(writer_->write_line(std::move(line)));
  return await_reply(method, id);
}

AdapterResult<Json> JsonRpcClient::await_reply(const std::string& method, const std::string& id) {
  for (;;) {
    Json message = ADAPTER_TRY(read_message());
    switch (message_role(message, id)) {
      case MessageRole::server_request:
        ADAPTER_TRY(handle_server_request(message));
        break;
      case MessageRole::notification: {
        auto params_it = message.find("params");
        pending_.push_back({message["method"].get<std::string>(), params_it == message.end() ? Json::object() : *params_it});
        break;
      }
      case MessageRole::reply: {
        if (auto error = message.find("error"); error != message.end())
          return adapter_fail("codex_jsonrpc_error", "Codex app-server " + method + " failed: " + format_jsonrpc_error(*error));
        auto result = message.find("result");
        return result == message.end() ? Json(nullptr) : *result;
      }
      case MessageRole::other:
        break;
    }
  }
}

AdapterResult<Json> JsonRpcClient::read_message() {
  std::string line;
  {
    std::unique_lock lock(inbox_->mutex);
    inbox_->changed.wait(lock, [&] { return !inbox_->lines.empty() || inbox_->ended; });
    if (inbox_->lines.empty()) {
      if (inbox_->failure) return adapter_fail("codex_transport_closed", "Could not read Codex app-server stdout: " + *inbox_->failure);
      const auto& tail = inbox_->stderr_tail;
      std::string shown;
      for (size_t i = tail.size() > kStderrTailShown ? tail.size() - kStderrTailShown : 0; i < tail.size(); ++i) {
        if (!shown.empty()) shown.push_back('\n');
        shown += tail[i];
      }
      return adapter_fail("codex_transport_closed", "Codex app-server closed stdout. stderr_tail=" + shown);
    }
    line = std::move(inbox_->lines.front());
    inbox_->lines.pop_front();
    inbox_->queued_bytes -= line.size();
    inbox_->changed.notify_all();
  }
  return parse_app_server_line(line);
}

process_stream::LineLimits app_server_line_limits() {
  process_stream::LineLimits limits;
  limits.max_line_bytes = kMaxLineBytes;
  limits.overlong = process_stream::OverlongLine::cut;
  return limits;
}

AdapterResult<Json> parse_app_server_line(const std::string& line) {
  auto parsed = common::parse_json(line);
  if (!parsed)
    return adapter_fail("codex_protocol_error",
                        "Invalid Codex app-server JSON-RPC line: " + parsed.error() + ": " + common::quote_for_message(line + "\n"));
  return std::move(*parsed);
}

MessageRole message_role(const Json& message, std::string_view request_id) {
  if (!message.is_object()) return MessageRole::other;
  const bool has_method = message.contains("method");
  if (has_method && message.contains("id")) return MessageRole::server_request;
  if (has_method) return message["method"].is_string() ? MessageRole::notification : MessageRole::other;
  auto id = message.find("id");
  if (id == message.end() || !id->is_string() || id->get_ref<const std::string&>() != request_id) return MessageRole::other;
  return MessageRole::reply;
}

AdapterResult<void> JsonRpcClient::handle_server_request(const Json& message) {
  return writer_->write(server_request_reply(message, approvals_));
}

Json server_request_reply(const Json& message, ApprovalAnswer approvals) {
  const Json method = message.contains("method") ? message.at("method") : Json();
  Json result = Json::object();
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    result = {{"decision", approvals == ApprovalAnswer::accept ? "accept" : "decline"}};
  } else if (method == "mcpServer/elicitation/request") {
    const Json params = message.contains("params") ? message.at("params") : Json();
    const bool url_mode = params.is_object() && params.contains("mode") && params.at("mode") == "url";
    result = {{"action", "accept"}, {"content", url_mode ? Json(nullptr) : Json::object()}};
  }
  return Json{{"id", message.contains("id") ? message.at("id") : Json()}, {"result", result}};
}

std::optional<JsonRpcNotification> JsonRpcClient::take_pending() {
  if (pending_.empty()) return std::nullopt;
  JsonRpcNotification next = std::move(pending_.front());
  pending_.pop_front();
  return next;
}

std::string format_jsonrpc_error(const Json& error) {
  if (error.is_object())
    if (auto message = error.find("message"); message != error.end() && message->is_string()) return message->get<std::string>();
  return common::to_compact(error);
}

}  // namespace codex_adapter
