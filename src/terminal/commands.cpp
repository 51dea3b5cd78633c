#include "terminal/commands.h"

#include <variant>

#include "terminal/editors.h"
#include "terminal/session_spawn.h"
#include "terminal/terminal_records.h"
#include "terminal/terminal_state.h"

namespace terminal {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

namespace {

Result<std::shared_ptr<TerminalManagerInner>> manager_of(Call& call) {
  return TRY(call.state<TerminalState>("state"))->manager();
}

// The session's channel holds the application weakly: the session lives in the application's own
// state, and a strong handle there would keep the application alive.
TerminalChannel channel_to_page(const app::AppHandle& app, uint32_t channel) {
  return [weak = app::WeakAppHandle(app), channel](std::string_view message_json) {
    auto live = weak.lock();
    return live && live->send_channel(channel, message_json);
  };
}

Reply create(Call& call) {
  TerminalSessionRequest request;
  request.repo_path = TRY(call.arg<std::string>("repoPath"));
  request.commit_sha = TRY(call.arg<std::string>("commitSha"));
  request.cols = TRY(call.arg<uint16_t>("cols"));
  request.rows = TRY(call.arg<uint16_t>("rows"));
  const uint32_t channel = TRY(call.channel("onEvent")).id();
  auto manager = TRY(manager_of(call));
  request.channel = channel_to_page(call.app(), channel);
  auto info = call.app().runtime().run_blocking<TerminalSessionInfo>(
      "Terminal creation", [&] { return spawn_terminal_session(manager, std::move(request)); });
  return to_json(TRY(std::move(info)));
}

Reply write(Call& call) {
  auto session_id = TRY(call.arg<std::string>("sessionId"));
  auto data = TRY(call.arg<std::string_view>("dataBase64"));
  auto manager = TRY(manager_of(call));
  const std::string input = TRY(decode_terminal_input(data));
  TRY(call.app().runtime().run_blocking<std::monostate>("Terminal input", [&]() -> Result<std::monostate> {
    TRY(write_terminal_session(manager, session_id, input));
    return std::monostate{};
  }));
  return command_registry::reply_null();
}

Reply resize(Call& call) {
  auto session_id = TRY(call.arg<std::string>("sessionId"));
  auto cols = TRY(call.arg<uint16_t>("cols"));
  auto rows = TRY(call.arg<uint16_t>("rows"));
  auto manager = TRY(manager_of(call));
  TRY(call.app().runtime().run_blocking<std::monostate>("Terminal resize", [&]() -> Result<std::monostate> {
    TRY(resize_terminal_session(manager, session_id, cols, rows));
    return std::monostate{};
  }));
  return command_registry::reply_null();
}

}  // namespace

void register_terminal_commands(command_registry::CommandTable& table) {
  table.add("create_terminal_session", Mode::async, create);
  table.add("write_terminal_session", Mode::async, write);
  table.add("resize_terminal_session", Mode::async, resize);
  table.add("acknowledge_terminal_output", Mode::sync, [](Call& call) -> Reply {
    auto session_id = TRY(call.arg<std::string>("sessionId"));
    auto sequence = TRY(call.arg<uint64_t>("sequence"));
    TRY(TRY(manager_of(call))->acknowledge(session_id, sequence));
    return command_registry::reply_null();
  });
  table.add("close_terminal_session", Mode::sync, [](Call& call) -> Reply {
    auto session_id = TRY(call.arg<std::string>("sessionId"));
    TRY(TRY(manager_of(call))->request_close(session_id));
    return command_registry::reply_null();
  });
  table.add("get_available_editors", Mode::sync, [](Call&) -> Reply {
    OrderedJson list = OrderedJson::array();
    for (const auto& editor : editors::get_available_editors()) list.push_back(editors::to_json(editor));
    return list;
  });
}

}  // namespace terminal
