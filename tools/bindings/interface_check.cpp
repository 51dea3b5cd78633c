/*
 * Checks an interface and reports the first fault as a failed Status. A recursive walk finds the
 * records each command and event reaches, and check_interface compares them with the list of
 * records not built yet. Checks on outdated list entries and on shared names follow, each run only
 * if the ones before it passed.
 */
#include "bindings/interface_check.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace bindings {

using type_export::RecordEntry;
using type_export::TypeCollection;
using type_export::TypeId;
using type_export::TypeNode;

namespace {

// Depth-first, with seen shared by the whole recursion.
void walk(const TypeCollection& types, TypeId type, std::unordered_set<uint32_t>& seen,
          const std::function<void(uint32_t)>& visit) {
  const TypeNode& node = types.node(type);
  switch (node.kind) {
    case TypeNode::Kind::nullable: walk(types, node.params[0], seen, visit); return;
    case TypeNode::Kind::container:
      walk(types, node.params[0], seen, visit);
      // Result and map carry a second type that may name records too; for the other containers
      // only the first parameter is walked.
      if (node.container == type_export::Container::result || node.container == type_export::Container::map)
        walk(types, node.params[1], seen, visit);
      return;
    case TypeNode::Kind::record:
      // Marked before its fields are walked, so a record holding a list of itself is visited once
      // and the recursion ends.
      if (!seen.insert(node.record).second) return;
      visit(node.record);
      for (const auto& field : types.record(node.record).fields) walk(types, field.type, seen, visit);
      for (const auto& alternative : types.record(node.record).alternatives)
        for (const auto& field : alternative.fields) walk(types, field.type, seen, visit);
      return;
    default: return;
  }
}

}  // namespace

void for_each_record(const TypeCollection& types, TypeId type, const std::function<void(uint32_t)>& visit) {
  // A new set for each call: a record is visited once per call, but again when another command's
  // type reaches it.
  std::unordered_set<uint32_t> seen;
  walk(types, type, seen, visit);
}

Status check_interface(const command_registry::Interface& interface, std::span<const app_setup::NotBuiltRecord> not_built) {
  const TypeCollection& types = interface.types;
  if (!types.errors().empty()) return fail(types.errors().front());

  // Name and module path must both match, so a listed record does not excuse a namesake from
  // another module.
  auto listed = [&](const RecordEntry& record) {
    for (const auto& entry : not_built)
      if (entry.name == record.name && entry.module_path == record.module_path) return true;
    return false;
  };
  // Every record without a description must be listed; the user named in the message is the first
  // command or event that reaches it.
  Status status;
  auto check_reached = [&](std::string_view user, TypeId type) {
    for_each_record(types, type, [&](uint32_t index) {
      const RecordEntry& record = types.record(index);
      // Testing status first keeps the earliest failure, as the walk itself goes on after one.
      if (status && record.shape == RecordEntry::Shape::not_built && !listed(record))
        status = fail("record `" + std::string(record.name) + "` named by `" + std::string(user) + "` is not registered");
    });
  };
  for (const auto& command : interface.commands) {
    for (const auto& argument : command.arguments) check_reached(command.name, argument.type);
    check_reached(command.name, command.result);
  }
  for (const auto& event : interface.events) check_reached(event.name, event.payload);
  TRY(status);

  for (const auto& entry : not_built) {
    // A listed name that no record in the collection has is passed over without a fault.
    const RecordEntry* record = types.find_record(entry.name);
    if (record && record->shape != RecordEntry::Shape::not_built)
      return fail("record `" + std::string(entry.name) + "` is described: remove it from the records not built yet");
  }

  // Names must be unique across modules because the TypeScript bindings export each type by its
  // name alone. emplace keeps the existing entry, so for one name in modules a and b the message
  // gives a, then b.
  std::unordered_map<std::string_view, std::string_view> modules;
  for (const auto& record : types.records()) {
    auto [it, fresh] = modules.emplace(record.name, record.module_path);
    if (!fresh)
      return fail("two records are named " + std::string(record.name) + " (modules " + std::string(it->second) +
                  " and " + std::string(record.module_path) + ")");
  }
  return {};
}

}  // namespace bindings
