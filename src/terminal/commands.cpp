/*
 * Connects the page's terminal commands to the session code. A handler reads its arguments from
 * the Call, fetches the shared manager from the managed TerminalState and passes both on; the
 * first failing step ends it through TRY, before any terminal work starts. Creating, writing and
 * resizing hand their work to run_blocking and wait for the result, while acknowledging and
 * closing call the manager directly. An argument is named both in the Signature and in its
 * handler, so a rename has to touch the two together.
 */
#include "terminal/commands.h"

#include <variant>

#include "app/async_runtime.h"
#include "terminal/editors.h"
#include "terminal/session_spawn.h"
#include "terminal/terminal_records.h"
#include "terminal/terminal_state.h"

namespace terminal {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;
using command_registry::Signature;

namespace {

Result<std::shared_ptr<TerminalManagerInner>> manager_of(Call& call) {
  return TRY(call.state<TerminalState>("state"))->manager();
}

// The session's channel holds the application weakly: the session lives in the application's own
// state, and a strong handle there would keep the application alive.
TerminalChannel channel_to_page(const app::AppHandle& app, uint32_t channel) {
  // The weak handle is locked anew for each message. A false answer, from a gone application or a
  // failed send, makes the output reader close its window and ask for the session's close.
  return [weak = app::WeakAppHandle(app), channel](std::string_view message_json) {
    auto live = weak.lock();
    return live && live->send_channel(channel, message_json);
  };
}

Reply create(Call& call) {
  TerminalSessionRequest request;
  request.repo_path = TRY(call.arg<std::string>("repo_path"));
  request.commit_sha = TRY(call.arg<std::string>("commit_sha"));
  request.cols = TRY(call.arg<uint16_t>("cols"));
  request.rows = TRY(call.arg<uint16_t>("rows"));
  // Only the numeric id is taken from the call, because the channel function goes on being used by
  // the reader thread after this reply.
  const uint32_t channel = TRY(call.channel("on_event")).id();
  auto manager = TRY(manager_of(call));
  request.channel = channel_to_page(call.app(), channel);
  // Capturing by reference holds only because run_blocking is waited for here: manager and request
  // live in this frame.
  auto info = call.app().runtime().run_blocking<TerminalSessionInfo>(
      "Terminal creation", [&] { return spawn_terminal_session(manager, std::move(request)); });
  return to_json(TRY(std::move(info)));
}

Reply write(Call& call) {
  auto session_id = TRY(call.arg<std::string>("session_id"));
  auto data = TRY(call.arg<std::string_view>("data_base64"));
  auto manager = TRY(manager_of(call));
  // Decoded before the blocking work, so bad base64 or more than 65,536 bytes is refused without
  // occupying the pool.
  const std::string input = TRY(decode_terminal_input(data));
  TRY(call.app().runtime().run_blocking<std::monostate>("Terminal input", [&]() -> Result<std::monostate> {
    // The write has no value to give, so std::monostate fills the Result's place and only the
    // error matters.
    TRY(write_terminal_session(manager, session_id, input));
    return std::monostate{};
  }));
  return command_registry::reply_null();
}

Reply resize(Call& call) {
  auto session_id = TRY(call.arg<std::string>("session_id"));
  auto cols = TRY(call.arg<uint16_t>("cols"));
  auto rows = TRY(call.arg<uint16_t>("rows"));
  auto manager = TRY(manager_of(call));
  TRY(call.app().runtime().run_blocking<std::monostate>("Terminal resize", [&]() -> Result<std::monostate> {
    // The size goes on as the page sent it and is clamped further down: 0 by 1000 becomes 2 by
    // 500.
    TRY(resize_terminal_session(manager, session_id, cols, rows));
    return std::monostate{};
  }));
  return command_registry::reply_null();
}

}  // namespace

void register_terminal_commands(command_registry::CommandTable& table) {
  table.add(Signature("create_terminal_session", Mode::async)
                .arg<std::string>("repo_path")
                .arg<std::string>("commit_sha")
                .arg<uint16_t>("cols")
                .arg<uint16_t>("rows")
                .channel<TerminalEvent>("on_event")
                .returns<TerminalSessionInfo>(),
            create);
  table.add(Signature("write_terminal_session", Mode::async)
                .arg<std::string>("session_id")
                .arg<std::string>("data_base64")
                .returns<void>(),
            write);
  table.add(Signature("resize_terminal_session", Mode::async)
                .arg<std::string>("session_id")
                .arg<uint16_t>("cols")
                .arg<uint16_t>("rows")
                .returns<void>(),
            resize);
  table.add(Signature("acknowledge_terminal_output", Mode::sync)
                .arg<std::string>("session_id")
                .arg<uint64_t>("sequence")
                .returns<void>(),
            [](Call& call) -> Reply {
              auto session_id = TRY(call.arg<std::string>("session_id"));
              auto sequence = TRY(call.arg<uint64_t>("sequence"));
              // The inner TRY unwraps the manager, the outer one the acknowledgement's own result;
              // either failure becomes the reply.
              TRY(TRY(manager_of(call))->acknowledge(session_id, sequence));
              return command_registry::reply_null();
            });
  table.add(Signature("close_terminal_session", Mode::sync).arg<std::string>("session_id").returns<void>(),
            [](Call& call) -> Reply {
              auto session_id = TRY(call.arg<std::string>("session_id"));
              // Only asks for the end: the session is finished by its waiter thread, after the
              // shell has been reaped.
              TRY(TRY(manager_of(call))->request_close(session_id));
              return command_registry::reply_null();
            });
  table.add(Signature("get_available_editors", Mode::sync).returns<std::vector<editors::Editor>>().never_fails(),
            [](Call&) -> Reply { return json_fields::write_value(editors::get_available_editors()); });
}

}  // namespace terminal
