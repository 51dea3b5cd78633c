// The table of the page's commands and typed events, and the dispatcher that runs commands by name.
//
// A command is a name, a mode, a glue routine and (for the page's own commands) its signature
// (ipc/signature.h). The glue receives its arguments bound from the signature (read under its
// camelCase keys, strict reader texts), calls the serving subsystem and returns the reply or the
// failure text. Synchronous commands run inside dispatch on the calling thread (a front
// door never calls dispatch on the GUI thread); asynchronous ones run as detached tasks on the
// runtime's blocking pool.
//
// The composing layer registers each subsystem's commands (register_<subsystem>_commands(CommandTable&)):
// - each command with its declaration and a handler that takes the call and the declared arguments,
//   in declaration order, as read from the call once (strict reader texts, the first failure wins):
//     table.add(command("kv_get", Mode::sync).arg<std::string>("session_id").arg<std::string>("key")
//                   .returns<std::optional<std::string>>(),
//               [](Call& call, std::string session_id, std::string key) -> Reply { ... });
// - its typed events: table.register_event<LoginProfilesChangedEvent>("login-profiles:changed");
// - its records, by describing them beside their structs (common/json_fields.h): every record a
//   signature or event reaches, directly or through fields, enters the page's type collection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "common/absolute_path.h"
#include "common/json.h"
#include "common/nul_byte.h"
#include "common/result.h"
#include "common/type_collection.h"
#include "ipc/signature.h"
#include "process/stop_gate.h"

namespace command_registry {

using common::Json;
using common::OrderedJson;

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

struct Command;

// What a glue routine sees of one call.
class Call {
 public:
  Call(app::AppHandle app, const Command& command, Payload& payload);

  const app::AppHandle& app() const { return app_; }
  std::string_view command() const { return command_; }

  // A required front-end argument by its declared name, read under its key. For a command with a
  // signature the name and the type must be the signature's (else the call fails with "command
  // `{command}` reads argument `{name}` that its signature does not declare" or "… as another type
  // than its signature declares"); a command without one (the shell's plugin commands) reads the
  // name as the key. An argument whose name names a path (common::names_a_path) and whose text
  // holds a NUL byte is refused with "invalid args `{key}` for command `{command}`: argument
  // contains a NUL byte", as are path fields inside a record argument (common/json_fields.h). An
  // argument read as common::AbsolutePath is then refused unless absolute, with the text of
  // common::check_absolute_path naming its key ("repoPath must be an absolute path, got \"..\"");
  // one read as common::TrimmedAbsolutePath is trimmed first, and a blank optional one is none.
  template <class T>
  Result<T> arg(std::string_view name) const {
    return read_required<T>(name, TRY(key_of(name, type_tag<T>())));
  }

  // An optional argument (declared as std::optional<T>): absent and null are both nullopt.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view name) const {
    return read_optional<T>(name, TRY(key_of(name, type_tag<std::optional<T>>())));
  }

  // A required argument read as arg reads it, after which its JSON is released: for a large
  // argument a command turns into records of its own, so the two copies are not both held through
  // the command's work. The argument cannot be read again in the same call.
  template <class T>
  Result<T> take_arg(std::string_view name) {
    auto value = TRY(arg<T>(name));
    release_member(TRY(key_of(name, type_tag<T>())));
    return value;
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

  // A per-call channel argument by its declared name (the same rules as arg).
  Result<Channel> channel(std::string_view name) const;

  // The argument at index in the command's signature, read as T (std::optional<U> for an optional
  // argument, Channel for a channel) with the rules of arg. A text is moved out of the payload; any
  // other value's JSON is released once read, as take_arg releases it, so a large argument is never
  // held twice. Bound glue (CommandTable::add with a Declaration) reads each argument so, once; the
  // index is always within the signature it was declared with.
  template <class T>
  Result<T> bound_arg(size_t index) {
    const Argument& argument = signature_->arguments()[index];
    Result<T> value = read_bound<T>(argument.name, argument.key);
    if constexpr (!std::is_same_v<T, std::string> && !std::is_same_v<T, Channel>)
      if (value) release_member(argument.key);
    return value;
  }

  // "invalid args `{key}` for command `{command}`: {detail}"
  std::string invalid_args(std::string_view key, std::string_view detail) const;

 private:
  template <class T>
  static constexpr bool kIsPath =
      std::is_same_v<T, common::AbsolutePath> || std::is_same_v<T, common::TrimmedAbsolutePath>;
  template <class T>
  Result<T> read_required(std::string_view name, std::string_view key) const {
    if constexpr (kIsPath<T>) {
      return T::checked(key, TRY(read_required<std::string>(name, key)));
    } else {
      const Json* v = TRY(member(key, /*required=*/true));
      auto value = json_read::read<T>(*v);
      if (!value) return fail(invalid_args(key, value.error()));
      TRY(refuse_nul_in_path(name, key, *value));
      return std::move(*value);
    }
  }
  template <class T>
  Result<std::optional<T>> read_optional(std::string_view name, std::string_view key) const {
    if constexpr (std::is_same_v<T, common::AbsolutePath>) {
      auto text = TRY(read_optional<std::string>(name, key));
      if (!text) return std::optional<T>();
      return std::optional<T>(TRY(common::AbsolutePath::checked(key, std::move(*text))));
    } else if constexpr (std::is_same_v<T, common::TrimmedAbsolutePath>) {
      auto text = TRY(read_optional<std::string>(name, key));
      if (!text) return std::optional<T>();
      return common::TrimmedAbsolutePath::unless_blank(key, *text);
    } else {
      const Json* v = TRY(member(key, /*required=*/false));
      if (!v || v->is_null()) return std::optional<T>();
      auto value = json_read::read<T>(*v);
      if (!value) return fail(invalid_args(key, value.error()));
      TRY(refuse_nul_in_path(name, key, *value));
      return std::optional<T>(std::move(*value));
    }
  }
  template <class T>
  Result<T> read_bound(std::string_view name, std::string_view key) {
    if constexpr (std::is_same_v<T, Channel>) return channel_at(key);
    else if constexpr (std::is_same_v<T, std::string>) return take_text(name, key);
    else if constexpr (kIsPath<T>)
      return T::checked(key, TRY(take_text(name, key)));
    else if constexpr (json_fields::detail::IsOptional<T>::value) return read_optional<typename T::value_type>(name, key);
    else return read_required<T>(name, key);
  }
  Result<Channel> channel_at(std::string_view key) const;
  // A required text argument moved out of the payload, so a large text is never held twice.
  Result<std::string> take_text(std::string_view name, std::string_view key);

  // The refusal of a path argument's text that holds a NUL byte: the system would read the path
  // only up to it.
  template <class T>
  Status refuse_nul_in_path(std::string_view name, std::string_view key, const T& value) const {
    if (!common::names_a_path(name)) return {};
    bool holds_nul = false;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) holds_nul = common::contains_nul(value);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
      for (const std::string& item : value) holds_nul = holds_nul || common::contains_nul(item);
    if (holds_nul) return fail(invalid_args(key, common::kNulByteMessage));
    return {};
  }

  // The key of the argument with this declared name, checked against the signature.
  Result<std::string_view> key_of(std::string_view name, const void* type) const;
  // The member under key; null (not an error) when absent and not required. The payload is the
  // call's own, so a binding may move a value out of it.
  Result<Json*> member(std::string_view key, bool required) const;
  void release_member(std::string_view key);

  app::AppHandle app_;
  std::string_view command_;
  const Signature* signature_;
  Payload& payload_;
};

using Glue = std::function<Reply(Call&)>;

// A page command's signature as its registration declares it, carrying the C++ types of its
// arguments in declaration order so that the handler receives them bound: arg<T> adds a T
// (std::optional<T> for an optional argument), channel<T> adds a Channel. The rest is Signature's.
// A repository or worktree the command acts in is declared as common::AbsolutePath (or, where the
// command trims it and reads a blank one as none, std::optional<common::TrimmedAbsolutePath>): the
// page sends a string, and the handler receives only an absolute one.
template <class... Args>
class Declaration {
 public:
  explicit Declaration(Signature signature) : signature_(std::move(signature)) {}

  template <class T>
  Declaration<Args..., T> arg(std::string_view declared_name) && {
    static_assert(!std::is_same_v<T, std::string_view> && !std::is_same_v<T, std::optional<std::string_view>>,
                  "a bound argument owns its text: declare it as std::string");
    return Declaration<Args..., T>(std::move(signature_).template arg<T>(declared_name));
  }
  // An argument the page's interface shows as `exported` while the handler receives it read as T
  // (the raw JSON value, for a handler that words a wrong value's error itself).
  template <class T>
  Declaration<Args..., T> arg(std::string_view declared_name, TypeSpec exported) && {
    constexpr bool optional = json_fields::detail::IsOptional<T>::value;
    return Declaration<Args..., T>(std::move(signature_).arg(declared_name, exported, optional));
  }
  template <class T>
  Declaration<Args..., Channel> channel(std::string_view declared_name) && {
    return Declaration<Args..., Channel>(std::move(signature_).template channel<T>(declared_name));
  }
  template <class T>
  Declaration returns() && {
    return Declaration(std::move(signature_).template returns<T>());
  }
  Declaration never_fails() && { return Declaration(std::move(signature_).never_fails()); }
  Declaration large_reply() && { return Declaration(std::move(signature_).large_reply()); }
  Declaration whole_errors() && { return Declaration(std::move(signature_).whole_errors()); }
  Declaration doc(std::string_view text) && { return Declaration(std::move(signature_).doc(text)); }

  Signature take_signature() && { return std::move(signature_); }

 private:
  Signature signature_;
};

// Starts a command's declaration: command("kv_get", Mode::sync).arg<std::string>("key")...
inline Declaration<> command(std::string_view name, Mode mode) { return Declaration<>(Signature(name, mode)); }

namespace detail {
// Reads every declared argument in order (the first failure is the call's), then runs the handler.
template <class... Args, class Handler, size_t... I>
Reply invoke_bound(Call& call, const Handler& handler, std::index_sequence<I...>) {
  std::tuple<std::optional<Args>...> values;
  std::optional<std::string> failure;
  [[maybe_unused]] auto read = [&]<size_t K>(std::integral_constant<size_t, K>) {
    if (failure) return;
    auto value = call.bound_arg<std::tuple_element_t<K, std::tuple<Args...>>>(K);
    if (!value) failure = std::move(value.error());
    else std::get<K>(values).emplace(std::move(*value));
  };
  (read(std::integral_constant<size_t, I>{}), ...);
  if (failure) return fail(std::move(*failure));
  return handler(call, std::move(*std::get<I>(values))...);
}
}  // namespace detail

struct Command {
  std::string name;
  Mode mode;
  Glue glue;
  std::optional<Signature> signature;  // the page's commands have one
};

// A typed event: its name and its payload record.
struct Event {
  std::string_view name;
  TypeSpec payload;
};

// The registered commands and typed events. Commands keep their registration order and are found
// by exact bytes, comparing only names of the same length and allocating nothing. A command whose
// subsystem is not built yet can be declared by its signature alone: it is part of the page's
// interface (its signature is exported) but is not dispatched.
class CommandTable {
 public:
  static constexpr size_t kMaxNameLength = 64;

  // Adds a command with its signature, or (the shell's plugin commands, tests) without one. A name
  // that is empty, longer than kMaxNameLength bytes or already taken, and a signature whose
  // arguments repeat a name or a key, are refused: nothing is added and the refusal becomes the
  // table's registration error.
  void add(Signature signature, Glue glue);
  void add(std::string name, Mode mode, Glue glue);
  // Adds a command whose handler receives its declared arguments bound: handler(call, args...).
  template <class... Args, class Handler>
  void add(Declaration<Args...> declaration, Handler handler) {
    static_assert(std::is_invocable_r_v<Reply, const Handler&, Call&, Args&&...>,
                  "the handler takes (Call&, the declared arguments in order) and returns a Reply");
    add(std::move(declaration).take_signature(), Glue([handler = std::move(handler)](Call& call) -> Reply {
          return detail::invoke_bound<Args...>(call, handler, std::index_sequence_for<Args...>{});
        }));
  }
  // Declares a command of a subsystem that is not built yet: its signature only.
  void declare(Signature signature);
  // Adds a typed event. A name already present is refused with "Another event with name {name} is
  // already registered!".
  template <class Payload>
  void register_event(std::string_view name) {
    register_event(name, type_of<Payload>());
  }
  void register_event(std::string_view name, TypeSpec payload);

  // The first refused registration ("command name `{name}` is longer than 64 bytes", "command name
  // is empty", "command `{name}` is registered twice", "command `{name}` declares `{arg}` twice",
  // the event text above); success when every registration was taken. A front door refuses to
  // start with a table that fails it.
  Status registration_status() const;

  const Command* find(std::string_view name) const noexcept;
  // The dispatchable commands in registration order.
  const std::vector<Command>& commands() const { return commands_; }
  // The declared commands that are not built yet.
  const std::vector<Signature>& declared() const { return declared_; }
  // Every signature, built or declared, in registration order.
  std::vector<const Signature*> signatures() const;
  // The typed events, ordered by name (bytes).
  const std::vector<Event>& events() const { return events_; }

 private:
  bool refuse_name(std::string_view name);
  void refuse(std::string refusal);

  std::vector<Command> commands_;
  std::vector<Signature> declared_;
  // Registration order of every signature: {declared, index into commands_ or declared_}.
  std::vector<std::pair<bool, uint16_t>> order_;
  std::array<std::vector<uint16_t>, kMaxNameLength + 1> by_length_;
  std::vector<Event> events_;
  std::string registration_error_;
};

// Runs one invocation. Returns false (and leaves the reply uncalled) when the name is not a
// command; the front door then answers with not_found_message.
bool dispatch(const CommandTable& table, const app::AppHandle& app, Invocation&& invocation);

// "Command {} not found"
std::string not_found_message(std::string_view name);

// The reply of a call that arrives once the application has begun to shut down, or that the
// blocking pool drops unstarted at shutdown: the stop's one text.
inline constexpr std::string_view kShuttingDown = stop_gate::kEndedByTheStop;

// Dispatches and waits for the reply (front doors that are themselves off the GUI thread, tests).
Reply invoke_and_wait(const CommandTable& table, const app::AppHandle& app, std::string_view name, Payload payload);

// Helpers for glue routines.
inline Reply reply_null() { return OrderedJson(nullptr); }
template <class T>
Reply reply_value(const T& value) {
  return OrderedJson(value);
}

}  // namespace command_registry
