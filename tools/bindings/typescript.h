// The page's typed bindings as a TypeScript module, written from the exported interface:
// - `commands`: one function per command in registration order, named in camelCase, taking the
//   front-end arguments in declared order and invoking the command by its snake_case name with one
//   object of the arguments' keys (none when it has no argument); it returns the pending call, which
//   resolves with the reply and is rejected with the failure text;
// - `events`: one member per typed event (listen, once, emit; application-wide or for one window);
// - one exported type per named record, with its doc comment; records not built yet are JSON values.
//
// Names and texts are escaped for TypeScript: a doc text cannot end its comment early, a key that
// is not an identifier is quoted, a parameter named by a reserved word gets a trailing underscore.
#pragma once

#include <string>
#include <string_view>

#include "ipc/interface_export.h"

namespace bindings {

std::string typescript_bindings(const command_registry::Interface& interface);

// Helpers of the writer, exposed for their tests.
// A /** */ comment holding the doc text's lines (each prefixed by indent and " *"), or "" when the
// doc is empty; "*/" inside the text is written as "*\/".
std::string doc_comment(std::string_view doc, std::string_view indent);
// A string literal (JSON escaping, plus U+2028 and U+2029).
std::string string_literal(std::string_view text);
// The name itself when it is an identifier that is not reserved; else a usable identifier.
std::string identifier(std::string_view name);
// A property name: the name itself when it is an identifier, else a string literal.
std::string property_name(std::string_view name);

}  // namespace bindings
