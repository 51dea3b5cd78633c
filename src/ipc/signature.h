// The signature of a page command as its subsystem declares it beside the glue: the command's
// name and mode, its front-end arguments under their declared snake_case names in declaration
// order with their types, its result type, its doc text and whether it can fail. Parameters the
// back end supplies (the application handle, managed state) are not arguments and are not listed.
//
//   command_registry::Signature("set_default_login_profile", Mode::sync)
//       .arg<std::string>("provider")
//       .arg<std::optional<std::string>>("profile_id")   // optional: may be left out or null
//       .returns<std::vector<db::LoginProfile>>()
//
// Each argument's JSON key is derived from its declared name once, here, by common::camel_case
// ("profile_id" is sent as "profileId"); the dispatcher reads that key and the bindings generator
// writes it, so the page and the back end cannot disagree. A page command's handler receives its
// arguments bound from the declaration (command_registry::command, CommandTable::add); glue without
// a declaration reads them by name (Call::arg), and a name or type its signature does not declare
// fails the call.
//
// Types are C++ types (strings, integers, bool, std::optional, std::vector, described records, see
// common/json_fields.h), void for a reply without a value, and channel<T>() for a per-call channel
// carrying T. A command whose subsystem is not built yet names its records with not_built().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fields.h"
#include "common/type_collection.h"

namespace command_registry {

enum class Mode { sync, async };

namespace detail {
// The address that stands for the C++ type an argument is declared with.
template <class T>
inline constexpr char kTypeTag = 0;
struct ChannelMark {};

template <class T>
type_export::TypeId describe_channel(type_export::TypeCollection& types) {
  return types.container(type_export::Container::channel, json_fields::describe_type<T>(types));
}
}  // namespace detail

// The type of an argument or a result.
struct TypeSpec {
  using Describe = type_export::TypeId (*)(type_export::TypeCollection&);
  Describe describe = nullptr;  // a C++ type: enters it (and what it reaches) into a collection
  const void* tag = nullptr;    // the C++ type the glue reads the argument as
  // A record whose subsystem is not built yet, by module path and name, optionally wrapped once.
  enum class Wrap : uint8_t { none, nullable, list, channel };
  std::string_view module_path;
  std::string_view name;
  Wrap wrap = Wrap::none;

  // The type in a collection: a C++ type's description, or the not-built record's entry.
  type_export::TypeId in(type_export::TypeCollection& types) const;
};

template <class T>
constexpr TypeSpec type_of() {
  TypeSpec spec;
  spec.describe = &json_fields::describe_type<T>;
  spec.tag = &detail::kTypeTag<T>;
  return spec;
}

// A per-call channel carrying T.
template <class T>
constexpr TypeSpec channel_of() {
  TypeSpec spec;
  spec.describe = &detail::describe_channel<T>;
  spec.tag = &detail::kTypeTag<detail::ChannelMark>;
  return spec;
}

// A record of a subsystem not built yet, named by its module path and name; wrap gives "X or
// null", "array of X" or "channel of X".
constexpr TypeSpec not_built(std::string_view module_path, std::string_view name,
                             TypeSpec::Wrap wrap = TypeSpec::Wrap::none) {
  TypeSpec spec;
  spec.module_path = module_path;
  spec.name = name;
  spec.wrap = wrap;
  return spec;
}

struct Argument {
  std::string_view name;  // declared snake_case name
  std::string key;        // camelCase JSON key, derived from name
  TypeSpec type;
  bool optional = false;  // may be left out or null
  bool channel = false;
};

class Signature {
 public:
  Signature(std::string_view name, Mode mode) : name_(name), mode_(mode) {}

  // A front-end argument; std::optional<T> makes it optional.
  template <class T>
  Signature&& arg(std::string_view declared_name) && {
    return std::move(*this).arg(declared_name, type_of<T>(), json_fields::detail::IsOptional<T>::value);
  }
  Signature&& arg(std::string_view declared_name, TypeSpec type, bool optional = false) &&;
  // A per-call channel argument carrying T messages.
  template <class T>
  Signature&& channel(std::string_view declared_name) && {
    return std::move(*this).channel(declared_name, channel_of<T>());
  }
  Signature&& channel(std::string_view declared_name, TypeSpec type) &&;

  // The result's type; void for a reply without a value (JSON null).
  template <class T>
  Signature&& returns() && {
    return std::move(*this).returns(type_of<T>());
  }
  Signature&& returns(TypeSpec type) &&;
  // The command always answers with its value: only reading its arguments can reject it.
  Signature&& never_fails() && {
    never_fails_ = true;
    return std::move(*this);
  }
  // The reply may be large (every row of a listing): once it is delivered, the memory the call
  // freed is handed back to the system rather than kept in the allocator's free lists.
  Signature&& large_reply() && {
    large_reply_ = true;
    return std::move(*this);
  }
  // The command's failure texts are bounded by the command itself and are part of its contract
  // (stored and compared by the page): they are passed on whole, not shortened word by word; only
  // the overall bound on a message's length still applies.
  Signature&& whole_errors() && {
    whole_errors_ = true;
    return std::move(*this);
  }
  // The handler's doc text, as written after the comment markers (each line begins with a blank).
  Signature&& doc(std::string_view text) && {
    doc_ = text;
    return std::move(*this);
  }

  std::string_view name() const { return name_; }
  Mode mode() const { return mode_; }
  const std::vector<Argument>& arguments() const { return arguments_; }
  const TypeSpec& result() const { return result_; }
  bool can_fail() const { return !never_fails_; }
  bool has_large_reply() const { return large_reply_; }
  bool has_whole_errors() const { return whole_errors_; }
  std::string_view doc() const { return doc_; }
  // The argument with this declared name, or null.
  const Argument* find(std::string_view declared_name) const;

 private:
  std::string_view name_;
  Mode mode_;
  std::vector<Argument> arguments_;
  TypeSpec result_ = type_of<void>();
  bool never_fails_ = false;
  bool large_reply_ = false;
  bool whole_errors_ = false;
  std::string_view doc_;
};

namespace detail {
// A glue may read a text argument as a view of the call's own text (no copy).
template <class T>
struct Declared {
  using type = T;
};
template <>
struct Declared<std::string_view> {
  using type = std::string;
};
template <>
struct Declared<std::optional<std::string_view>> {
  using type = std::optional<std::string>;
};
}  // namespace detail

// The tag a glue's read of T is checked against.
template <class T>
constexpr const void* type_tag() {
  return &detail::kTypeTag<typename detail::Declared<T>::type>;
}
inline const void* channel_tag() { return &detail::kTypeTag<detail::ChannelMark>; }

}  // namespace command_registry
