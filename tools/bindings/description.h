// The page's interface as one JSON document, beside the bindings: the command signatures in
// registration order, every named record (sorted by name) with its module path, doc, generic
// parameters and definition, the generic containers, and the typed events.
//
//   {"commands": [{"name", "async", "arguments": [{"name", "key", "type", "optional"}], "result",
//                  "neverFails", "doc", "deprecation"}],
//    "records": [{"name", "modulePath", "doc", "generics", "fields": [{"name", "key", "type", "doc",
//                 "mayBeAbsent"}] | "variants": [...] | "notBuilt": true}],
//    "containers": [{"name", "generics"}],
//    "events": [{"name", "payload"}]}
//
// A type is a primitive's name ("string", "bool", "i64", …), "opaque", "unit", {"nullable": type},
// {"record": name, "modulePath": path} or {"generic": container, "params": [type, …]}.
#pragma once

#include "common/json.h"
#include "ipc/interface_export.h"

namespace bindings {

common::OrderedJson interface_description(const command_registry::Interface& interface);

}  // namespace bindings
