#include "bindings/typescript.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/camel_case.h"
#include "common/json.h"

namespace bindings {

using type_export::Container;
using type_export::Primitive;
using type_export::RecordEntry;
using type_export::TypeCollection;
using type_export::TypeId;
using type_export::TypeNode;

namespace {

constexpr std::array<std::string_view, 47> kReserved = {
    "break",   "case",      "catch",    "class",   "const",     "continue", "debugger", "default", "delete",
    "do",      "else",      "enum",     "export",  "extends",   "false",    "finally",  "for",     "function",
    "if",      "import",    "in",       "instanceof", "new",    "null",     "return",   "super",   "switch",
    "this",    "throw",     "true",     "try",     "typeof",    "var",      "void",     "while",   "with",
    "as",      "implements", "interface", "let",   "package",   "private",  "protected", "public", "static",
    "yield",   "await"};

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool is_reserved(std::string_view name) {
  return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

// The TypeScript type of a value of this type.
std::string type_text(const TypeCollection& types, TypeId id) {
  const TypeNode& node = types.node(id);
  switch (node.kind) {
    case TypeNode::Kind::primitive:
      if (node.primitive == Primitive::string) return "string";
      if (node.primitive == Primitive::boolean) return "boolean";
      return "number";
    case TypeNode::Kind::nullable: return type_text(types, node.params[0]) + " | null";
    case TypeNode::Kind::record: return identifier(types.record(node.record).name);
    case TypeNode::Kind::opaque: return "JsonValue";
    case TypeNode::Kind::unit: return "null";
    case TypeNode::Kind::container: {
      const TypeNode& inner = types.node(node.params[0]);
      std::string element = type_text(types, node.params[0]);
      switch (node.container) {
        case Container::list:
          return inner.kind == TypeNode::Kind::nullable ? "(" + element + ")[]" : element + "[]";
        case Container::map: return "{ [key: string]: " + type_text(types, node.params[1]) + " }";
        case Container::channel: return "Channel<" + element + ">";
        case Container::result: return element;  // the call resolves with the value or rejects with the text
      }
    }
  }
  return "JsonValue";
}

// The member of the events object for an event name: its words (split at "-", ":" and "_") in
// camelCase ("login-profiles:changed" gives loginProfilesChanged).
std::string event_member(std::string_view name) {
  std::string words(name);
  std::replace_if(words.begin(), words.end(), [](char c) { return c == '-' || c == ':'; }, '_');
  return common::camel_case(words);
}

// The type a command's pending call resolves with.
std::string reply_text(const TypeCollection& types, TypeId id) {
  const TypeNode& node = types.node(id);
  if (node.kind == TypeNode::Kind::container && node.container == Container::result)
    return type_text(types, node.params[0]);
  return type_text(types, id);
}

// An object type's members, one a line at indent, each with its doc comment.
std::string members_text(const TypeCollection& types, const std::vector<type_export::FieldEntry>& fields,
                         std::string_view indent) {
  std::string out;
  for (const auto& field : fields) {
    out += doc_comment(field.doc, indent);
    out += std::string(indent) + property_name(field.key) + (field.may_be_absent ? "?: " : ": ") +
           type_text(types, field.type) + ";\n";
  }
  return out;
}

constexpr std::string_view kPreamble = R"TS(// The page's typed bindings to the back end: one function per command, one type per record and the
// typed events. Written at build time from the command registry by qb_generate_bindings; do not edit.
// After a change to a command, a record or an event, copy <build>/generated/bindings.ts over
// web/bindings.ts (the test bindings_match_checked_in_copy compares the two).

interface QuillbayBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

function bridge(): QuillbayBridge {
  return (window as unknown as { __QUILLBAY__: QuillbayBridge }).__QUILLBAY__;
}

function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

/** Any JSON value. */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/** A per-call channel the page creates; the back end sends it messages of type T. It travels as the text "__CHANNEL__:{id}". */
export interface Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): string;
}

/** An event as a listener receives it. */
export type EventMessage<T> = { event: string; payload: T };

/** A typed event: listen to it, once, or emit it. */
export interface TypedEvent<T> {
  listen(handler: (event: EventMessage<T>) => void): Promise<() => void>;
  once(handler: (event: EventMessage<T>) => void): Promise<() => void>;
  emit(payload: T): Promise<void>;
}

function typedEvent<T>(name: string): TypedEvent<T> & ((window: { label: string }) => TypedEvent<T>) {
  const make = (target?: string): TypedEvent<T> => ({
    listen: (handler) => bridge().listen(name, handler as (event: { event: string; payload: unknown }) => void),
    once: async (handler) => {
      let done = false;
      let stop: (() => void) | undefined;
      stop = await bridge().listen(name, (event) => {
        if (done) return;
        done = true;
        if (stop) stop();
        handler(event as EventMessage<T>);
      });
      if (done) stop();
      return stop;
    },
    emit: async (payload) => {
      if (target === undefined) await bridge().emit(name, payload);
      else await invoke<null>("plugin:event|emit_to", { target, event: name, payload });
    },
  });
  return Object.assign((window: { label: string }) => make(window.label), make());
}
)TS";

}  // namespace

std::string doc_comment(std::string_view doc, std::string_view indent) {
  if (doc.empty()) return "";
  std::string text(doc);
  for (size_t at = 0; (at = text.find("*/", at)) != std::string::npos; at += 3) text.replace(at, 2, "*\\/");
  std::string out = std::string(indent) + "/**\n";
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    out += std::string(indent) + " *" + std::string(line) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out + std::string(indent) + " */\n";
}

std::string string_literal(std::string_view text) {
  std::string out = common::to_compact(common::Json(std::string(text)));
  for (std::string_view separator : {std::string_view("\u2028"), std::string_view("\u2029")})
    for (size_t at = 0; (at = out.find(separator, at)) != std::string::npos;)
      out.replace(at, separator.size(), separator == "\u2028" ? "\\u2028" : "\\u2029");
  return out;
}

std::string identifier(std::string_view name) {
  std::string out;
  for (char c : name)
    out += ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$') ? c : '_';
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  if (is_reserved(out)) out += '_';
  return out;
}

std::string property_name(std::string_view name) {
  return is_identifier(name) ? std::string(name) : string_literal(name);
}

std::string typescript_bindings(const command_registry::Interface& interface) {
  const TypeCollection& types = interface.types;
  std::string out(kPreamble);

  out += "\nexport const commands = {\n";
  for (const auto& command : interface.commands) {
    out += doc_comment(command.doc, "  ");
    out += "  " + identifier(common::camel_case(command.name)) + "(";
    std::string object;
    for (size_t i = 0; i < command.arguments.size(); ++i) {
      const auto& argument = command.arguments[i];
      const std::string parameter = identifier(argument.key);
      out += (i ? ", " : "") + parameter + ": " + type_text(types, argument.type);
      object += (i ? ", " : "") + string_literal(argument.key) + ": " + parameter;
    }
    out += "): Promise<" + reply_text(types, command.result) + "> {\n";
    out += "    return invoke(" + string_literal(command.name) + (object.empty() ? "" : ", { " + object + " }") + ");\n";
    out += "  },\n";
  }
  out += "};\n";

  out += "\nexport const events = {\n";
  for (const auto& event : interface.events)
    out += "  " + identifier(event_member(event.name)) + ": typedEvent<" +
           type_text(types, event.payload) + ">(" + string_literal(event.name) + "),\n";
  out += "};\n";

  std::vector<const RecordEntry*> records;
  for (const auto& record : types.records()) records.push_back(&record);
  std::sort(records.begin(), records.end(), [](const RecordEntry* a, const RecordEntry* b) { return a->name < b->name; });
  for (const RecordEntry* record : records) {
    out += "\n" + doc_comment(record->doc, "");
    const std::string name = identifier(record->name);
    switch (record->shape) {
      case RecordEntry::Shape::variants: {
        out += "export type " + name + " =";
        for (size_t i = 0; i < record->variants.size(); ++i)
          out += (i ? " | " : " ") + string_literal(record->variants[i]);
        out += ";\n";
        break;
      }
      case RecordEntry::Shape::fields:
      case RecordEntry::Shape::reserved: {
        out += "export type " + name + " = {\n" + members_text(types, record->fields, "  ") + "};\n";
        break;
      }
      case RecordEntry::Shape::one_of: {
        // A union of object types, each its tag's literal and then its alternative's fields.
        out += "export type " + name + " =";
        for (const auto& alternative : record->alternatives) {
          out += "\n  | {\n      " + property_name(record->tag_key) + ": " + string_literal(alternative.tag) + ";\n";
          out += members_text(types, alternative.fields, "      ") + "    }";
        }
        out += ";\n";
        break;
      }
      case RecordEntry::Shape::not_built:
        out += "/** Not built yet: its subsystem describes it when it lands. */\n";
        out += "export type " + name + " = JsonValue;\n";
        break;
    }
  }
  return out;
}

}  // namespace bindings
