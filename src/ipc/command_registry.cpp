#include "ipc/command_registry.h"

#include <charconv>
#include <cstring>
#include <future>
#include <new>

#include "common/quote.h"

namespace command_registry {

Result<Payload> Payload::parse(std::string_view text) {
  auto parsed = TRY(common::parse_payload(text));
  return Payload{std::move(parsed.value), std::move(parsed.duplicates), false};
}

std::string Call::invalid_args(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(detail);
}

Result<const Json*> Call::member(std::string_view key, bool required) const {
  if (payload_.is_bytes)
    return fail(invalid_args(key, "command " + std::string(command_) + " expected a value for key " +
                                      std::string(key) + " but the IPC call used a bytes payload"));
  const Json* found = nullptr;
  if (payload_.value.is_object()) {
    auto it = payload_.value.find(key);
    if (it != payload_.value.end()) found = &*it;
  }
  if (!found) {
    if (!required) return nullptr;
    return fail(invalid_args(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
  }
  for (const auto& [top, dup] : payload_.duplicates)
    if (top == key) return fail(invalid_args(key, json_read::duplicate_field(dup)));
  return found;
}

Result<Channel> Call::channel(std::string_view key) const {
  const Json* v = TRY(member(key, true));
  if (!v->is_string()) return fail(invalid_args(key, json_read::invalid_type(*v, "a string")));
  const std::string& text = v->get_ref<const std::string&>();
  auto bad = [&] {
    return fail("invalid channel value `" + text + "`, expected a string in the `" + std::string(kChannelPrefix) +
                "ID` format");
  };
  if (!text.starts_with(kChannelPrefix)) return bad();
  std::string_view digits = std::string_view(text).substr(kChannelPrefix.size());
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return bad();
  return Channel(app_, id);
}

void CommandTable::add(std::string name, Mode mode, Glue glue) {
  std::string refusal;
  if (name.empty()) refusal = "command name is empty";
  else if (name.size() > kMaxNameLength)
    refusal = "command name `" + name + "` is longer than " + std::to_string(kMaxNameLength) + " bytes";
  else if (find(name)) refusal = "command `" + name + "` is registered twice";
  if (!refusal.empty()) {
    if (registration_error_.empty()) registration_error_ = std::move(refusal);
    return;
  }
  by_length_[name.size()].push_back(static_cast<uint16_t>(commands_.size()));
  commands_.push_back(Command{std::move(name), mode, std::move(glue)});
}

Status CommandTable::registration_status() const {
  if (!registration_error_.empty()) return fail(registration_error_);
  return {};
}

const Command* CommandTable::find(std::string_view name) const noexcept {
  if (name.empty() || name.size() > kMaxNameLength) return nullptr;
  for (uint16_t index : by_length_[name.size()]) {
    const Command& c = commands_[index];
    if (std::memcmp(c.name.data(), name.data(), name.size()) == 0) return &c;
  }
  return nullptr;
}

std::string not_found_message(std::string_view name) {
  return "Command " + common::cut_for_message(name) + " not found";
}

namespace {

Reply run_glue(const Command& command, const app::AppHandle& app, const Payload& payload) {
  Call call(app, command.name, payload);
  try {
    Reply reply = command.glue(call);
    // An error quotes the values it was given, which may be any size: the page gets it short.
    if (!reply) return fail(common::shorten_message(reply.error()));
    return reply;
  } catch (const std::bad_alloc&) {
    return fail("command " + command.name + " ran out of memory");
  } catch (const std::exception& e) {
    // A handler that throws fails only its own call.
    return fail("command " + command.name + " panicked: " + e.what());
  } catch (...) {
    return fail("command " + command.name + " panicked");
  }
}

// An asynchronous call on its way through the pool. The reply is called exactly once: a call the
// pool drops unstarted (at shutdown) is answered that the application is shutting down.
struct QueuedCall {
  explicit QueuedCall(Invocation&& inv) : invocation(std::move(inv)) {}
  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;
  ~QueuedCall() {
    if (!answered) invocation.reply(fail(std::string(kShuttingDown)));
  }
  void answer(Reply reply) {
    answered = true;
    invocation.reply(std::move(reply));
  }
  Invocation invocation;
  bool answered = false;
};

}  // namespace

bool dispatch(const CommandTable& table, const app::AppHandle& app, Invocation&& invocation) {
  const Command* command = table.find(invocation.command);
  if (!command) return false;
  if (command->mode == Mode::sync) {
    invocation.reply(run_glue(*command, app, invocation.payload));
    return true;
  }
  // Asynchronous commands wait on children, git, the network or the store: they run on the
  // blocking pool, never on the executor's threads.
  auto call = std::make_shared<QueuedCall>(std::move(invocation));
  app.runtime().spawn_blocking(
      [command, app, call] { call->answer(run_glue(*command, app, call->invocation.payload)); });
  return true;
}

Reply invoke_and_wait(const CommandTable& table, const app::AppHandle& app, std::string_view name, Payload payload) {
  auto done = std::make_shared<std::promise<Reply>>();
  auto future = done->get_future();
  Invocation inv{std::string(name), std::move(payload), [done](Reply r) { done->set_value(std::move(r)); }};
  if (!dispatch(table, app, std::move(inv))) return fail(not_found_message(name));
  return future.get();
}

}  // namespace command_registry
