#include "ipc/command_registry.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <future>
#include <malloc.h>
#include <new>
#include <optional>

#include "app/async_runtime.h"
#include "common/quote.h"

namespace command_registry {

Result<Payload> Payload::parse(std::string_view text) {
  auto parsed = TRY(common::parse_payload(text));
  return Payload{std::move(parsed.value), std::move(parsed.duplicates), false};
}

Call::Call(app::AppHandle app, const Command& command, Payload& payload)
    : app_(std::move(app)),
      command_(command.name),
      signature_(command.signature ? &*command.signature : nullptr),
      payload_(payload) {}

Result<std::string_view> Call::key_of(std::string_view name, const void* type) const {
  if (!signature_) return name;
  const Argument* argument = signature_->find(name);
  if (!argument)
    return fail("command `" + std::string(command_) + "` reads argument `" + std::string(name) +
                "` that its signature does not declare");
  if (argument->type.tag != type)
    return fail("command `" + std::string(command_) + "` reads argument `" + std::string(name) +
                "` as another type than its signature declares");
  return std::string_view(argument->key);
}

std::string Call::invalid_args(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(detail);
}

Result<Json*> Call::member(std::string_view key, bool required) const {
  if (payload_.is_bytes)
    return fail(invalid_args(key, "command " + std::string(command_) + " expected a value for key " +
                                      std::string(key) + " but the IPC call used a bytes payload"));
  Json* found = nullptr;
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

void Call::release_member(std::string_view key) {
  if (payload_.value.is_object()) payload_.value.erase(key);
}

Result<Channel> Call::channel(std::string_view name) const { return channel_at(TRY(key_of(name, channel_tag()))); }

Result<std::string> Call::take_text(std::string_view name, std::string_view key) {
  Json* v = TRY(member(key, /*required=*/true));
  if (!v->is_string()) return read_required<std::string>(name, key);  // its reader's text
  std::string& text = v->get_ref<std::string&>();
  TRY(refuse_nul_in_path(name, key, text));
  return std::move(text);
}

Result<Channel> Call::channel_at(std::string_view key) const {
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

void CommandTable::refuse(std::string refusal) {
  if (registration_error_.empty()) registration_error_ = std::move(refusal);
}

// Refuses a name the table cannot serve or already holds (built or declared).
bool CommandTable::refuse_name(std::string_view name) {
  if (name.empty()) refuse("command name is empty");
  else if (name.size() > kMaxNameLength)
    refuse("command name `" + std::string(name) + "` is longer than " + std::to_string(kMaxNameLength) + " bytes");
  else if (find(name) || std::any_of(declared_.begin(), declared_.end(), [&](const Signature& s) { return s.name() == name; }))
    refuse("command `" + std::string(name) + "` is registered twice");
  else return false;
  return true;
}

namespace {
// The first argument whose declared name or key repeats an earlier one's, if any.
const Argument* repeated_argument(const Signature& signature) {
  const auto& args = signature.arguments();
  for (size_t i = 0; i < args.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (args[i].name == args[j].name || args[i].key == args[j].key) return &args[i];
  return nullptr;
}
}  // namespace

void CommandTable::add(Signature signature, Glue glue) {
  if (refuse_name(signature.name())) return;
  if (const Argument* repeated = repeated_argument(signature)) {
    refuse("command `" + std::string(signature.name()) + "` declares `" + std::string(repeated->name) + "` twice");
    return;
  }
  std::string name(signature.name());
  by_length_[name.size()].push_back(static_cast<uint16_t>(commands_.size()));
  order_.emplace_back(false, static_cast<uint16_t>(commands_.size()));
  commands_.push_back(Command{std::move(name), signature.mode(), std::move(glue), std::move(signature)});
}

void CommandTable::add(std::string name, Mode mode, Glue glue) {
  if (refuse_name(name)) return;
  by_length_[name.size()].push_back(static_cast<uint16_t>(commands_.size()));
  commands_.push_back(Command{std::move(name), mode, std::move(glue), std::nullopt});
}

void CommandTable::declare(Signature signature) {
  if (find(signature.name())) {
    refuse("command `" + std::string(signature.name()) + "` is built and still declared as not built");
    return;
  }
  if (refuse_name(signature.name())) return;
  if (const Argument* repeated = repeated_argument(signature)) {
    refuse("command `" + std::string(signature.name()) + "` declares `" + std::string(repeated->name) + "` twice");
    return;
  }
  order_.emplace_back(true, static_cast<uint16_t>(declared_.size()));
  declared_.push_back(std::move(signature));
}

void CommandTable::register_event(std::string_view name, TypeSpec payload) {
  auto at = std::lower_bound(events_.begin(), events_.end(), name,
                             [](const Event& event, std::string_view n) { return event.name < n; });
  if (at != events_.end() && at->name == name) {
    refuse("Another event with name " + std::string(name) + " is already registered!");
    return;
  }
  events_.insert(at, Event{name, payload});
}

std::vector<const Signature*> CommandTable::signatures() const {
  std::vector<const Signature*> out;
  out.reserve(order_.size());
  for (auto [declared, index] : order_)
    out.push_back(declared ? &declared_[index] : &*commands_[index].signature);
  return out;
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

Reply run_glue(const Command& command, const app::AppHandle& app, Payload& payload) {
  Call call(app, command, payload);
  try {
    Reply reply = command.glue(call);
    // An error quotes the values it was given, which may be any size: the page gets it short
    // (a command whose texts are bounded and whole by contract is cut only past the overall bound).
    if (!reply) {
      const bool whole = command.signature && command.signature->has_whole_errors();
      return fail(whole ? common::cut_for_message(reply.error(), common::kMaxMessageChars)
                        : common::shorten_message(reply.error()));
    }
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
// pool drops unstarted (at shutdown) is answered with the stop's text (kShuttingDown). The call
// lets go of its application before it answers: a caller that lets go of its own handle once
// answered is then the last to hold it, and the runtime is shut down and joined on the caller's
// thread, not handed to a thread of its own from inside this task.
struct QueuedCall {
  QueuedCall(const app::AppHandle& app, Invocation&& inv) : app(app), invocation(std::move(inv)) {}
  QueuedCall(const QueuedCall&) = delete;
  QueuedCall& operator=(const QueuedCall&) = delete;
  ~QueuedCall() {
    app.reset();
    if (!answered) invocation.reply(fail(std::string(kShuttingDown)));
  }
  void answer(Reply reply) {
    answered = true;
    app.reset();
    invocation.reply(std::move(reply));
  }
  std::optional<app::AppHandle> app;
  Invocation invocation;
  bool answered = false;
};

}  // namespace

namespace {
// A large reply, once delivered, leaves its tree and the rows behind it freed in many small blocks
// between longer-lived ones: the allocator keeps them unless asked to hand them back.
bool has_large_reply(const Command& command) { return command.signature && command.signature->has_large_reply(); }
void release_after_large_reply(bool large_reply) {
  if (large_reply) ::malloc_trim(0);
}
}  // namespace

bool dispatch(const CommandTable& table, const app::AppHandle& app, Invocation&& invocation) {
  const Command* command = table.find(invocation.command);
  if (!command) return false;
  // Read before the reply: once answered, the caller may let the table (and command) go.
  const bool large_reply = has_large_reply(*command);
  if (command->mode == Mode::sync) {
    invocation.reply(run_glue(*command, app, invocation.payload));
    release_after_large_reply(large_reply);
    return true;
  }
  // Asynchronous commands wait on children, git, the network or the store: they run on the
  // blocking pool, never on the executor's threads.
  auto call = std::make_shared<QueuedCall>(app, std::move(invocation));
  app.runtime().spawn_blocking([command, call, large_reply] {
    call->answer(run_glue(*command, *call->app, call->invocation.payload));
    release_after_large_reply(large_reply);
  });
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
