// The page's interface as data, built from a command table: the signature of every command in
// registration order, every typed event, and (in the type collection they fill) every named record
// and container they reach. The bindings generator turns it into the page's typed bindings; the
// application builds it once at start and keeps it in memory only (nothing is written).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/type_collection.h"
#include "ipc/command_registry.h"

namespace command_registry {

struct ExportedArgument {
  std::string_view name;  // declared snake_case name
  std::string_view key;   // camelCase JSON key
  type_export::TypeId type = 0;
  bool optional = false;  // may be left out (its type is nullable)
};

struct CommandSignature {
  bool is_async = false;
  std::string_view name;
  std::vector<ExportedArgument> arguments;  // front-end arguments in declaration order
  // The reply's type: result<T, string> for a command that can fail, T for one that never fails.
  type_export::TypeId result = 0;
  std::string_view doc;                     // empty for every command but one
  std::optional<std::string_view> deprecation;  // absent for every command
};

struct ExportedEvent {
  std::string_view name;
  type_export::TypeId payload = 0;
};

// Builds the signatures of every command (built or declared) in registration order and enters the
// records and containers they reach into types. (The registry's "export"; the word is C++'s own.)
std::vector<CommandSignature> export_signatures(const CommandTable& table, type_export::TypeCollection& types);

// The typed events, ordered by name, with their payload records entered into types.
std::vector<ExportedEvent> export_events(const CommandTable& table, type_export::TypeCollection& types);

// The page's whole interface: what the application builds once at start and the generator writes.
struct Interface {
  type_export::TypeCollection types;
  std::vector<CommandSignature> commands;
  std::vector<ExportedEvent> events;
};
Interface export_interface(const CommandTable& table);

}  // namespace command_registry
