// The shapes of the JSON that crosses the page boundary, and the collection that holds each named
// record once.
//
// A type is a node of the collection (TypeId): a primitive, a nullable value, a named record, a
// generic container with its actual parameters (result, list, map, per-call channel), an opaque
// JSON value, or the empty tuple (a reply without a value). A named record is identified by its
// module path and name; however many arguments, results and fields reach it, the collection holds
// it once and every use refers to that entry.
//
// Records are entered reserve-then-fill: the entry exists before its fields are described, so a
// record reached again while its own fields are being described (a recursive record) refers to
// the reserved entry instead of being entered twice.
//
// A named record is defined by its fields, by the texts of an enumeration's variants, or as one of
// several alternatives (a tagged union): one object whose tag key, written first, names the
// alternative, followed by that alternative's fields.
//
// A record whose subsystem has not been built yet can be named before it exists (not_built): its
// entry has no definition, and the bindings generator accepts it only from its explicit list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace type_export {

// Primitive JSON values with the width and signedness their owner declares.
enum class Primitive : uint8_t { string, boolean, i32, i64, u16, u32, u64, f32, f64 };
inline constexpr size_t kPrimitiveCount = 9;
std::string_view primitive_name(Primitive primitive);

// Generic containers. Each is one entry with named parameters: result<T, E> (a command's
// success value T or failure text E; it never travels as such), list<T>, map<K, V> and
// channel<T> (a per-call channel carrying T).
enum class Container : uint8_t { result, list, map, channel };
std::string_view container_name(Container container);
// The parameter names of a container ("T", "E"; "T"; "K", "V"; "T").
std::vector<std::string_view> container_parameters(Container container);

using TypeId = uint32_t;

struct TypeNode {
  enum class Kind : uint8_t { primitive, nullable, record, container, opaque, unit };
  Kind kind = Kind::unit;
  Primitive primitive = Primitive::string;  // primitive
  Container container = Container::list;    // container
  uint32_t record = 0;                      // record: index into records()
  TypeId params[2] = {0, 0};                // nullable: [inner]; container: its actual parameters
};

struct FieldEntry {
  std::string_view name;  // the declared (snake_case) name
  std::string_view key;   // the JSON key
  TypeId type = 0;
  std::string_view doc;
  bool may_be_absent = false;  // the key can be left out (the writer leaves it out when absent)
};

// One alternative of a tagged union: its tag text and the fields that follow the tag.
struct Alternative {
  std::string_view tag;
  std::vector<FieldEntry> fields;
};

struct RecordEntry {
  enum class Shape : uint8_t { reserved, fields, variants, one_of, not_built };
  std::string_view name;
  std::string_view module_path;
  std::string_view doc;  // as written after the comment marker (so it begins with a blank), or empty
  Shape shape = Shape::reserved;
  std::vector<FieldEntry> fields;          // Shape::fields, in declared order
  std::vector<std::string_view> variants;  // Shape::variants: the JSON texts, in declared order
  std::string_view tag_key;                // Shape::one_of: the key that names the alternative
  std::vector<Alternative> alternatives;   // Shape::one_of, in declared order
  // Writes a sample of the record (every optional value present, one element per list) with the
  // writer the commands use; lets a test hold every registered record against its description.
  common::OrderedJson (*write_sample)() = nullptr;
  const void* identity = nullptr;  // the describing C++ type; null for a record not built yet
};

class TypeCollection {
 public:
  TypeCollection();

  TypeId primitive(Primitive primitive);
  TypeId nullable(TypeId inner);
  TypeId container(Container container, TypeId first, TypeId second = 0);
  TypeId opaque();
  TypeId unit();

  // Looks the record up by module path and name. When it is absent, reserves its entry and
  // returns {index, true}: the caller fills it. identity tells two C++ types that claim the same
  // module path and name apart (a fault that errors() reports).
  std::pair<uint32_t, bool> reserve_record(std::string_view module_path, std::string_view name, const void* identity);
  // A record named before its subsystem is built: an entry without a definition.
  TypeId not_built(std::string_view module_path, std::string_view name);
  TypeId record_type(uint32_t index) const;

  RecordEntry& record(uint32_t index) { return records_[index]; }
  const RecordEntry& record(uint32_t index) const { return records_[index]; }
  const std::vector<RecordEntry>& records() const { return records_; }
  const TypeNode& node(TypeId id) const { return nodes_[id]; }
  // The index of the record with this name in any module, if any.
  const RecordEntry* find_record(std::string_view name) const;

  // Faults found while entering records ("two records are described as {module}::{name}").
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  TypeId add(TypeNode node);

  struct Identity {
    std::string_view module_path;
    std::string_view name;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    size_t operator()(const Identity& id) const noexcept;
  };

  std::vector<TypeNode> nodes_;
  std::vector<RecordEntry> records_;
  std::vector<TypeId> record_types_;  // the record node of each entry
  std::unordered_map<Identity, uint32_t, IdentityHash> by_identity_;
  TypeId primitives_[kPrimitiveCount] = {};
  TypeId opaque_ = 0;
  TypeId unit_ = 0;
  std::vector<std::string> errors_;
};

}  // namespace type_export
