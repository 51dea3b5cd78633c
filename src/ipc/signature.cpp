/*
 * Builds a command's signature through chained calls on a temporary, and turns a declared type
 * into an id in a type collection only when in() is called.
 */
#include "ipc/signature.h"

#include "common/camel_case.h"

namespace command_registry {

type_export::TypeId TypeSpec::in(type_export::TypeCollection& types) const {
  // A spec made by type_of or channel_of carries this function and needs nothing else; one made by
  // not_built leaves it null and is resolved by module path, name and wrap below.
  if (describe) return describe(types);
  const type_export::TypeId record = types.not_built(module_path, name);
  switch (wrap) {
    case Wrap::none: return record;
    case Wrap::nullable: return types.nullable(record);
    case Wrap::list: return types.container(type_export::Container::list, record);
    case Wrap::channel: return types.container(type_export::Container::channel, record);
  }
  // Reached only when wrap holds a value outside its enumerators; the record is then left
  // unwrapped.
  return record;
}

Signature&& Signature::arg(std::string_view declared_name, TypeSpec type, bool optional) && {
  // The declared name is kept as a view, so its text must outlive the signature, as a string
  // literal does. The key is a string of its own: "profile_id" gives "profileId".
  arguments_.push_back(Argument{declared_name, common::camel_case(declared_name), type, optional, false});
  return std::move(*this);
}

Signature&& Signature::channel(std::string_view declared_name, TypeSpec type) && {
  arguments_.push_back(Argument{declared_name, common::camel_case(declared_name), type, false, true});
  return std::move(*this);
}

Signature&& Signature::returns(TypeSpec type) && {
  result_ = type;
  return std::move(*this);
}

// Searches in declaration order, so the first of two equal names wins. The pointer refers to an
// element of arguments_, and adding another argument may invalidate it.
const Argument* Signature::find(std::string_view declared_name) const {
  for (const auto& argument : arguments_)
    if (argument.name == declared_name) return &argument;
  return nullptr;
}

}  // namespace command_registry
