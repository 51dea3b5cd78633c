/*
 * Turns a command table into plain data in which types are given as ids in a type collection.
 * export_interface passes its own collection to both passes, commands first and then events, so
 * the ids in both lists can be resolved only through the types stored beside them. An exported
 * argument's key is a view of the string held by the declared argument, so the table's signatures
 * must outlive the exported data.
 */
#include "ipc/interface_export.h"

namespace command_registry {

std::vector<CommandSignature> export_signatures(const CommandTable& table, type_export::TypeCollection& types) {
  const auto signatures = table.signatures();
  std::vector<CommandSignature> out;
  out.reserve(signatures.size());
  for (const Signature* signature : signatures) {
    CommandSignature exported;
    exported.is_async = signature->mode() == Mode::async;
    exported.name = signature->name();
    exported.arguments.reserve(signature->arguments().size());
    for (const Argument& argument : signature->arguments())
      exported.arguments.push_back({argument.name, argument.key, argument.type.in(types), argument.optional});
    // The value type is entered first because the container below is built from its id. For a
    // command returning bool, this id alone is the result if it never fails; otherwise the result
    // is a container of bool and string.
    const type_export::TypeId value = signature->result().in(types);
    exported.result = signature->can_fail()
                          ? types.container(type_export::Container::result, value,
                                            types.primitive(type_export::Primitive::string))
                          : value;
    exported.doc = signature->doc();
    out.push_back(std::move(exported));
  }
  return out;
}

std::vector<ExportedEvent> export_events(const CommandTable& table, type_export::TypeCollection& types) {
  std::vector<ExportedEvent> out;
  out.reserve(table.events().size());
  for (const Event& event : table.events()) out.push_back({event.name, event.payload.in(types)});
  return out;
}

Interface export_interface(const CommandTable& table) {
  Interface interface;
  interface.commands = export_signatures(table, interface.types);
  interface.events = export_events(table, interface.types);
  return interface;
}

}  // namespace command_registry
