/*
 * Turns a registered interface into one JSON document. Commands go first, then records, and both
 * passes add the generic containers they meet to a shared set. The container list is written from
 * that set, so it has to come after them. Types are converted recursively, with a record written
 * as a reference by name and module path while its definition stands once in the records list.
 */
#include "bindings/description.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace bindings {

using common::OrderedJson;
using type_export::RecordEntry;
using type_export::TypeCollection;
using type_export::TypeId;
using type_export::TypeNode;

namespace {

// Recurses through nullables and containers but stops at a record, which becomes a name and module
// path. That is why a record whose field refers back to the record itself can't make this loop. A
// nullable string, for example, gives {"nullable": "string"}.
OrderedJson type_json(const TypeCollection& types, TypeId id) {
  const TypeNode& node = types.node(id);
  switch (node.kind) {
    case TypeNode::Kind::primitive: return std::string(type_export::primitive_name(node.primitive));
    case TypeNode::Kind::opaque: return "opaque";
    case TypeNode::Kind::unit: return "unit";
    case TypeNode::Kind::nullable: return OrderedJson{{"nullable", type_json(types, node.params[0])}};
    case TypeNode::Kind::record: {
      const RecordEntry& record = types.record(node.record);
      return OrderedJson{{"record", std::string(record.name)}, {"modulePath", std::string(record.module_path)}};
    }
    case TypeNode::Kind::container: {
      OrderedJson params = OrderedJson::array();
      params.push_back(type_json(types, node.params[0]));
      // The second parameter is read only when the container declares two; a container with one
      // parameter gives a params array of one element.
      if (type_export::container_parameters(node.container).size() == 2) params.push_back(type_json(types, node.params[1]));
      return OrderedJson{{"generic", std::string(type_export::container_name(node.container))}, {"params", params}};
    }
  }
  return "opaque";
}

// Adds the containers inside one type to used, outer ones first. A nullable is looked through: a
// nullable list of maps adds both list and map. Records are not entered here, since their fields
// are noted when fields_json converts the record itself.
void note_containers(const TypeCollection& types, TypeId id, std::set<type_export::Container>& used) {
  const TypeNode& node = types.node(id);
  if (node.kind == TypeNode::Kind::nullable) note_containers(types, node.params[0], used);
  if (node.kind != TypeNode::Kind::container) return;
  used.insert(node.container);
  note_containers(types, node.params[0], used);
  if (type_export::container_parameters(node.container).size() == 2) note_containers(types, node.params[1], used);
}

// Does two jobs in one pass: returns the fields in their declared order and adds the containers in
// their types to the caller's set.
OrderedJson fields_json(const TypeCollection& types, const std::vector<type_export::FieldEntry>& fields,
                        std::set<type_export::Container>& containers) {
  OrderedJson out = OrderedJson::array();
  for (const auto& field : fields) {
    out.push_back({{"name", std::string(field.name)},
                   {"key", std::string(field.key)},
                   {"type", type_json(types, field.type)},
                   {"doc", std::string(field.doc)},
                   {"mayBeAbsent", field.may_be_absent}});
    note_containers(types, field.type, containers);
  }
  return out;
}

}  // namespace

OrderedJson interface_description(const command_registry::Interface& interface) {
  const TypeCollection& types = interface.types;
  std::set<type_export::Container> containers;

  OrderedJson commands = OrderedJson::array();
  for (const auto& command : interface.commands) {
    OrderedJson arguments = OrderedJson::array();
    for (const auto& argument : command.arguments) {
      arguments.push_back({{"name", std::string(argument.name)},
                           {"key", std::string(argument.key)},
                           {"type", type_json(types, argument.type)},
                           {"optional", argument.optional}});
      note_containers(types, argument.type, containers);
    }
    note_containers(types, command.result, containers);
    const TypeNode& result = types.node(command.result);
    // Only the outermost type counts. A result at the top makes this false; a result nested inside
    // a nullable or another container leaves it true. The "result" key below still holds the whole
    // type, including the result wrapper.
    const bool never_fails = !(result.kind == TypeNode::Kind::container && result.container == type_export::Container::result);
    // The deprecation key is written for every command, with a default OrderedJson when there is
    // none, so readers can rely on one set of keys.
    commands.push_back({{"name", std::string(command.name)},
                        {"async", command.is_async},
                        {"arguments", std::move(arguments)},
                        {"result", type_json(types, command.result)},
                        {"neverFails", never_fails},
                        {"doc", std::string(command.doc)},
                        {"deprecation", command.deprecation ? OrderedJson(std::string(*command.deprecation)) : OrderedJson()}});
  }

  // Sorts pointers, leaving the collection in its own order and copying no entries. Equal names
  // would end up in an unspecified order under std::sort; check_interface refuses such interfaces.
  std::vector<const RecordEntry*> sorted;
  for (const auto& record : types.records()) sorted.push_back(&record);
  std::sort(sorted.begin(), sorted.end(), [](const RecordEntry* a, const RecordEntry* b) { return a->name < b->name; });
  OrderedJson records = OrderedJson::array();
  for (const RecordEntry* record : sorted) {
    OrderedJson entry = {{"name", std::string(record->name)},
                         {"modulePath", std::string(record->module_path)},
                         {"doc", std::string(record->doc)},
                         {"generics", OrderedJson::array()}};
    // The shape decides which definition key an entry gets: variants, notBuilt, tagKey with
    // alternatives, or fields. The last branch takes every remaining shape, so a newly added shape
    // would be written as plain fields until it has a branch here.
    if (record->shape == RecordEntry::Shape::variants) {
      OrderedJson variants = OrderedJson::array();
      for (auto variant : record->variants) variants.push_back(std::string(variant));
      entry["variants"] = std::move(variants);
    } else if (record->shape == RecordEntry::Shape::not_built) {
      entry["notBuilt"] = true;
    } else if (record->shape == RecordEntry::Shape::one_of) {
      OrderedJson alternatives = OrderedJson::array();
      for (const auto& alternative : record->alternatives)
        alternatives.push_back(
            {{"tag", std::string(alternative.tag)}, {"fields", fields_json(types, alternative.fields, containers)}});
      entry["tagKey"] = std::string(record->tag_key);
      entry["alternatives"] = std::move(alternatives);
    } else {
      entry["fields"] = fields_json(types, record->fields, containers);
    }
    records.push_back(std::move(entry));
  }

  // Runs after the record loop because fields_json is still adding to the set there. The set drops
  // duplicates and fixes the order, so the list does not depend on which command or record used a
  // container first.
  OrderedJson container_list = OrderedJson::array();
  for (auto container : containers) {
    OrderedJson generics = OrderedJson::array();
    for (auto name : type_export::container_parameters(container)) generics.push_back(std::string(name));
    container_list.push_back({{"name", std::string(type_export::container_name(container))}, {"generics", generics}});
  }

  // Events keep the order of interface.events; unlike the records they are not sorted.
  OrderedJson events = OrderedJson::array();
  for (const auto& event : interface.events)
    events.push_back({{"name", std::string(event.name)}, {"payload", type_json(types, event.payload)}});

  return {{"commands", std::move(commands)},
          {"records", std::move(records)},
          {"containers", std::move(container_list)},
          {"events", std::move(events)}};
}

}  // namespace bindings
