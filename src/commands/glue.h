// What every file of the page's command glue works with: the registry's declaration and call types,
// named in this namespace once.
#pragma once

#include <memory>
#include <vector>

#include "commands/page_commands.h"
#include "common/absolute_path.h"
#include "common/result.h"
#include "ipc/command_registry.h"

namespace db {
class Store;
}

namespace page_commands {

using command_registry::Call;
using command_registry::command;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;
// The types of an argument that names a repository or a worktree the command acts in.
using common::AbsolutePath;
using common::TrimmedAbsolutePath;

// The managed store, for the commands that name their store parameter "db": the name is in the
// error a call gets when no store is managed.
Result<std::shared_ptr<db::Store>> store_of(Call& call);

// Records as a JSON array, in their order.
template <class T>
OrderedJson json_list(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace page_commands
