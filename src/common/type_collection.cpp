/*
 * Builds the table of types: each TypeId is an index into nodes_, which only grows, so an id stays
 * good for the collection's life. A record has an entry in records_, its node's id at the same
 * index in record_types_, and its index in by_identity_; reserve_record adds to all three
 * together. Names are kept as views, so their text must outlive the collection.
 */
#include "common/type_collection.h"

#include <functional>

namespace type_export {

std::string_view primitive_name(Primitive primitive) {
  switch (primitive) {
    case Primitive::string: return "string";
    case Primitive::boolean: return "bool";
    case Primitive::i32: return "i32";
    case Primitive::i64: return "i64";
    case Primitive::u16: return "u16";
    case Primitive::u32: return "u32";
    case Primitive::u64: return "u64";
    case Primitive::f32: return "f32";
    case Primitive::f64: return "f64";
  }
  return "string";
}

std::string_view container_name(Container container) {
  switch (container) {
    case Container::result: return "Result";
    case Container::list: return "List";
    case Container::map: return "Map";
    case Container::channel: return "Channel";
  }
  return "List";
}

std::vector<std::string_view> container_parameters(Container container) {
  switch (container) {
    case Container::result: return {"T", "E"};
    case Container::map: return {"K", "V"};
    case Container::list:
    case Container::channel: return {"T"};
  }
  return {"T"};
}

TypeCollection::TypeCollection() {
  nodes_.reserve(512);
  records_.reserve(96);
  record_types_.reserve(96);
  by_identity_.reserve(128);
  // Each value of Primitive finds its node under its own number, so kPrimitiveCount must match the
  // enumeration, whose values run from 0 without gaps.
  for (uint8_t p = 0; p < kPrimitiveCount; ++p) {
    TypeNode node;
    node.kind = TypeNode::Kind::primitive;
    node.primitive = static_cast<Primitive>(p);
    primitives_[p] = add(node);
  }
  TypeNode opaque;
  opaque.kind = TypeNode::Kind::opaque;
  opaque_ = add(opaque);
  TypeNode unit;
  unit.kind = TypeNode::Kind::unit;
  unit_ = add(unit);
}

TypeId TypeCollection::add(TypeNode node) {
  nodes_.push_back(node);
  return static_cast<TypeId>(nodes_.size() - 1);
}

TypeId TypeCollection::primitive(Primitive primitive) { return primitives_[static_cast<uint8_t>(primitive)]; }

// Adds a new node on each call, so two ids can stand for the same nullable type; equal types need
// not have equal ids.
TypeId TypeCollection::nullable(TypeId inner) {
  TypeNode node;
  node.kind = TypeNode::Kind::nullable;
  node.params[0] = inner;
  return add(node);
}

TypeId TypeCollection::container(Container container, TypeId first, TypeId second) {
  TypeNode node;
  node.kind = TypeNode::Kind::container;
  node.container = container;
  node.params[0] = first;
  node.params[1] = second;
  return add(node);
}

TypeId TypeCollection::opaque() { return opaque_; }
TypeId TypeCollection::unit() { return unit_; }

size_t TypeCollection::IdentityHash::operator()(const Identity& id) const noexcept {
  const size_t h = std::hash<std::string_view>()(id.name);
  return h ^ (std::hash<std::string_view>()(id.module_path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::pair<uint32_t, bool> TypeCollection::reserve_record(std::string_view module_path, std::string_view name,
                                                          const void* identity) {
  // The index offered is the one the new entry will get, so nothing may be added to records_
  // before the push_back below.
  auto [it, fresh] = by_identity_.try_emplace(Identity{module_path, name}, static_cast<uint32_t>(records_.size()));
  if (!fresh) {
    RecordEntry& existing = records_[it->second];
    if (existing.identity != identity) {
      if (existing.identity == nullptr && existing.shape == RecordEntry::Shape::not_built) {
        // Named before its subsystem was built, then described: the description wins.
        existing.identity = identity;
        existing.shape = RecordEntry::Shape::reserved;
        // True asks the caller to fill the entry; its index and node are unchanged, so types that
        // already refer to it now reach the description.
        return {it->second, true};
      }
      if (identity != nullptr)
        errors_.push_back("two records are described as " + std::string(module_path) + "::" + std::string(name));
    }
    return {it->second, false};
  }
  RecordEntry entry;
  entry.name = name;
  entry.module_path = module_path;
  entry.identity = identity;
  // This may move the entries, so a reference from record() must not be held across a call that
  // reserves another record.
  records_.push_back(std::move(entry));
  TypeNode node;
  node.kind = TypeNode::Kind::record;
  node.record = it->second;
  record_types_.push_back(add(node));
  return {it->second, true};
}

TypeId TypeCollection::not_built(std::string_view module_path, std::string_view name) {
  auto [index, fresh] = reserve_record(module_path, name, nullptr);
  // A record already described or named keeps its shape; only a new entry is marked.
  if (fresh) records_[index].shape = RecordEntry::Shape::not_built;
  return record_types_[index];
}

TypeId TypeCollection::record_type(uint32_t index) const { return record_types_[index]; }

// When several modules use the name, the one entered first is returned; the pointer is good only
// until another record is added.
const RecordEntry* TypeCollection::find_record(std::string_view name) const {
  for (const auto& record : records_)
    if (record.name == name) return &record;
  return nullptr;
}

}  // namespace type_export
