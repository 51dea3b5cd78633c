/*
 * Registers the commands that create, write to, resize, acknowledge and close terminal sessions,
 * and the one that lists the installed editors. Session commands go through the manager held in
 * the application's TerminalState, and after creation they name their session by its id. Creating,
 * writing and resizing run on the blocking pool while the handler waits; acknowledging and closing
 * call the manager directly. Output travels the other way, from the session to the page through
 * the channel function given at creation.
 */
#include "commands/glue.h"

#include <variant>

#include "app/async_runtime.h"
#include "terminal/editors.h"
#include "terminal/session_spawn.h"
#include "terminal/terminal_records.h"
#include "terminal/terminal_state.h"

namespace page_commands {

namespace {

// Two steps can matter here: a missing TerminalState returns its error through TRY, otherwise the
// manager is shared with the caller, which keeps it alive during the call.
Result<std::shared_ptr<terminal::TerminalManagerInner>> manager_of(Call& call) {
  return TRY(call.state<terminal::TerminalState>("state"))->manager();
}

// The session's channel holds the application weakly: the session lives in the application's own
// state, and a strong handle there would keep the application alive.
terminal::TerminalChannel channel_to_page(const app::AppHandle& app, uint32_t channel) {
  // The function keeps just the weak handle and the channel's number, so it can outlive both this
  // call and the application.
  return [weak = app::WeakAppHandle(app), channel](std::string_view message_json) {
    auto live = weak.lock();
    // Gives false once the application is gone, without trying to send; otherwise the answer is
    // that of send_channel. The strong handle lasts for this one message.
    return live && live->send_channel(channel, message_json);
  };
}

Reply create(Call& call, AbsolutePath repo_path, std::string commit_sha, uint16_t cols, uint16_t rows,
             command_registry::Channel on_event) {
  terminal::TerminalSessionRequest request;
  request.repo_path = repo_path.text();
  request.commit_sha = std::move(commit_sha);
  request.cols = cols;
  request.rows = rows;
  // Fetched before the job starts, so a missing manager fails the command without anything being
  // spawned.
  auto manager = TRY(manager_of(call));
  request.channel = channel_to_page(call.app(), on_event.id());
  // The job works on this handler's locals by reference, which relies on run_blocking waiting for
  // it. It also moves the request away, so nothing after this may read it.
  auto info = call.app().runtime().run_blocking<terminal::TerminalSessionInfo>(
      "Terminal creation", [&] { return terminal::spawn_terminal_session(manager, std::move(request)); });
  return to_json(TRY(std::move(info)));
}

Reply write(Call& call, std::string session_id, std::string data) {
  auto manager = TRY(manager_of(call));
  // Decoding comes first, so malformed input is refused before any job is started and no part of
  // it reaches the terminal.
  const std::string input = TRY(terminal::decode_terminal_input(data));
  // The write has no value to give back, so monostate fills the job's result type; the inner TRY
  // passes a write error to the job's result and the outer one to the page.
  TRY(call.app().runtime().run_blocking<std::monostate>("Terminal input", [&]() -> Result<std::monostate> {
    TRY(terminal::write_terminal_session(manager, session_id, input));
    return std::monostate{};
  }));
  return command_registry::reply_null();
}

Reply resize(Call& call, std::string session_id, uint16_t cols, uint16_t rows) {
  auto manager = TRY(manager_of(call));
  // Columns come before rows throughout; both are uint16_t, so a swap would compile unnoticed.
  TRY(call.app().runtime().run_blocking<std::monostate>("Terminal resize", [&]() -> Result<std::monostate> {
    TRY(terminal::resize_terminal_session(manager, session_id, cols, rows));
    return std::monostate{};
  }));
  return command_registry::reply_null();
}

}  // namespace

void register_terminal_commands(command_registry::CommandTable& table) {
  table.add(command("create_terminal_session", Mode::async)
                .arg<AbsolutePath>("repo_path")
                .arg<std::string>("commit_sha")
                .arg<uint16_t>("cols")
                .arg<uint16_t>("rows")
                .channel<terminal::TerminalEvent>("on_event")
                .returns<terminal::TerminalSessionInfo>(),
            create);
  table.add(command("write_terminal_session", Mode::async)
                .arg<std::string>("session_id")
                .arg<std::string>("data_base64")
                .returns<void>(),
            write);
  table.add(command("resize_terminal_session", Mode::async)
                .arg<std::string>("session_id")
                .arg<uint16_t>("cols")
                .arg<uint16_t>("rows")
                .returns<void>(),
            resize);
  table.add(command("acknowledge_terminal_output", Mode::sync)
                .arg<std::string>("session_id")
                .arg<uint64_t>("sequence")
                .returns<void>(),
            [](Call& call, std::string session_id, uint64_t sequence) -> Reply {
              // The inner TRY covers finding the manager and the outer one the acknowledgement
              // itself, so either failure reaches the page.
              TRY(TRY(manager_of(call))->acknowledge(session_id, sequence));
              return command_registry::reply_null();
            });
  table.add(command("close_terminal_session", Mode::sync).arg<std::string>("session_id").returns<void>(),
            [](Call& call, std::string session_id) -> Reply {
              // This asks for the close and replies once the request is accepted; the reply does
              // not say that the session has ended.
              TRY(TRY(manager_of(call))->request_close(session_id));
              return command_registry::reply_null();
            });
  // Takes no state and has no failing step, hence never_fails(); with no editors found the page
  // gets whatever write_value makes of an empty list.
  table.add(command("get_available_editors", Mode::sync).returns<std::vector<editors::Editor>>().never_fails(),
            [](Call&) -> Reply { return json_fields::write_value(editors::get_available_editors()); });
}

}  // namespace page_commands
