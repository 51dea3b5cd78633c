// The table of the page's commands and the dispatcher that runs them by name.
//
// A command is a name, a mode and a glue routine. The glue reads its arguments from the call
// (camelCase keys, strict reader texts), calls the serving subsystem and returns the reply or the
// failure text. Synchronous commands run inside dispatch on the calling thread (a front door never
// calls dispatch on the GUI thread); asynchronous ones run as detached tasks on the runtime's
// blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace command_registry {

using common::Json;
using common::OrderedJson;

enum class Mode { sync, async };

// The arguments of one call as the front door parsed them.
struct Payload {
  Json value = Json::object();  // normally an object; anything else has no members
  // For each top-level key, the first key duplicated at or below it (see common::parse_payload).
  std::vector<std::pair<std::string, std::string>> duplicates;
  bool is_bytes = false;  // the shell delivered raw bytes; no command accepts them

  static Payload from_json(Json value) { return Payload{std::move(value), {}, false}; }
  // Parses payload text; fails with the JSON parser's message.
  static Result<Payload> parse(std::string_view text);
};

// The reply of a command: its value (declared records keep field order) or its failure text.
using Reply = Result<OrderedJson>;
using ReplyFn = std::function<void(Reply)>;

struct Invocation {
  std::string command;
  Payload payload;
  ReplyFn reply;  // called exactly once
};

// A per-call channel to the page: "__CHANNEL__:{n}" in the arguments.
class Channel {
 public:
  Channel(app::AppHandle app, uint32_t id) : app_(std::move(app)), id_(id) {}
  uint32_t id() const { return id_; }
  // Sends one message; false when it could not be delivered.
  bool send(const OrderedJson& message) const { return app_.send_channel(id_, common::to_compact(message)); }

 private:
  app::AppHandle app_;
  uint32_t id_;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// What a glue routine sees of one call.
class Call {
 public:
  Call(app::AppHandle app, std::string_view command, const Payload& payload)
      : app_(std::move(app)), command_(command), payload_(payload) {}

  const app::AppHandle& app() const { return app_; }
  std::string_view command() const { return command_; }

  // A required front-end argument under its camelCase key.
  template <class T>
  Result<T> arg(std::string_view key) const {
    const Json* v = TRY(member(key, /*required=*/true));
    auto value = json_read::read<T>(*v);
    if (!value) return fail(invalid_args(key, value.error()));
    return std::move(*value);
  }

  // An optional argument: absent and null are both nullopt.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    const Json* v = TRY(member(key, /*required=*/false));
    if (!v || v->is_null()) return std::optional<T>();
    auto value = json_read::read<T>(*v);
    if (!value) return fail(invalid_args(key, value.error()));
    return std::optional<T>(std::move(*value));
  }

  // A managed state object by type; param_name is the handler's parameter name for the error text.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view param_name) const {
    auto s = app_.try_state<T>();
    if (!s)
      return fail("state not managed for field `" + std::string(param_name) + "` on command `" +
                  std::string(command_) + "`. You must call `.manage()` before using this command");
    return s;
  }

  // A per-call channel under its camelCase key.
  Result<Channel> channel(std::string_view key) const;

  // "invalid args `{key}` for command `{command}`: {detail}"
  std::string invalid_args(std::string_view key, std::string_view detail) const;

 private:
  // The member under key; null (not an error) when absent and not required.
  Result<const Json*> member(std::string_view key, bool required) const;

  app::AppHandle app_;
  std::string_view command_;
  const Payload& payload_;
};

using Glue = std::function<Reply(Call&)>;

struct Command {
  std::string name;
  Mode mode;
  Glue glue;
};

// The registered commands, in registration order, with a lookup by exact bytes that compares only
// names of the same length and allocates nothing.
class CommandTable {
 public:
  static constexpr size_t kMaxNameLength = 64;

  // Adds a command. A name that is empty, longer than kMaxNameLength bytes or already taken is
  // refused: nothing is added and the refusal becomes the table's registration error.
  void add(std::string name, Mode mode, Glue glue);
  // The first refused registration ("command name `{name}` is longer than 64 bytes", "command name
  // is empty", "command `{name}` is registered twice"); success when every add was taken. A front
  // door refuses to start with a table that fails it.
  Status registration_status() const;

  const Command* find(std::string_view name) const noexcept;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
  std::array<std::vector<uint16_t>, kMaxNameLength + 1> by_length_;
  std::string registration_error_;
};

// Runs one invocation. Returns false (and leaves the reply uncalled) when the name is not a
// command; the front door then answers with not_found_message.
bool dispatch(const CommandTable& table, const app::AppHandle& app, Invocation&& invocation);

// "Command {} not found"
std::string not_found_message(std::string_view name);

// The reply of a call that arrives once the application has begun to shut down.
inline constexpr std::string_view kShuttingDown = "the application is shutting down";

// Dispatches and waits for the reply (front doors that are themselves off the GUI thread, tests).
Reply invoke_and_wait(const CommandTable& table, const app::AppHandle& app, std::string_view name, Payload payload);

// Helpers for glue routines.
inline Reply reply_null() { return OrderedJson(nullptr); }
template <class T>
Reply reply_value(const T& value) {
  return OrderedJson(value);
}

}  // namespace command_registry
