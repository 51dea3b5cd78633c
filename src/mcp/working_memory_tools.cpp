/*
 * Serves the four working-memory tools as blocking handlers. The handlers that take a name check
 * it first, then derive the owner and workspace from the caller's node, then run one store
 * transaction through on_store. TRY_TOOL returns from the handler at the first failure, so nothing
 * is written once a check has failed. Writing and reading a single entry go through functions that
 * other tools can call too.
 */
#include "mcp/working_memory_tools.h"

#include "db/store.h"
#include "db/working_memory/working_memory.h"
#include "mcp/tool_args.h"
#include "mcp/tool_errors.h"

namespace mcp {

using common::Json;

namespace {

// Counts the bytes of the compact JSON, quotes and escapes included: a plain ASCII string of 32766
// characters makes 32768 bytes and fits, one more is refused. Only put applies this cap.
constexpr size_t kMaxPutValueBytes = 32768;

GraphResult<std::string> required_name(const ToolCall& call) {
  // The reader trims, so " plan " and "plan" name the same entry.
  auto name = read_arg_string(call.arguments, "name");
  if (!name) return tool_error(kInvalidParams, "name is required");
  return std::move(*name);
}

// fn on the store (a read or a write) with a failure as -32006 carrying the store's text.
template <class F>
auto on_store(const ToolCall& call, F&& fn) -> GraphResult<typename std::invoke_result_t<F&, db::Store&>::value_type> {
  // Borrowed from the context's shared pointer, which the call holds for as long as fn runs.
  db::Store* store = call.context.store.get();
  if (!store) return tool_error(kGraphReadFailed, "the local store is not open");
  auto outcome = fn(*store);
  if (!outcome) return tool_error(kGraphReadFailed, outcome.error());
  // A void outcome has no value to move out, so success is returned as an empty result; the other
  // branch is not compiled for it.
  if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) return {};
  else return std::move(*outcome);
}

std::string not_found(const std::string& name) { return "Working-memory value '" + name + "' not found."; }

ToolOutcome put(const ToolCall& call) {
  const std::string name = TRY_TOOL(required_name(call));
  // Presence of the key is what counts, so a JSON null is a value to store. The pointer looks into
  // the call's arguments and copies nothing.
  const Json* value = call.arguments && call.arguments->is_object() && call.arguments->contains("value")
                          ? &(*call.arguments)["value"]
                          : nullptr;
  if (!value) return tool_error(kInvalidParams, "value is required");
  // This one text is measured, stored and counted in the reply.
  const std::string text = common::to_compact(*value);
  if (text.size() > kMaxPutValueBytes)
    return tool_error(kGraphReadFailed, "Working-memory values are capped at " + std::to_string(kMaxPutValueBytes) +
                                            " bytes; save graph results by handle instead.");
  GraphReader reader(call.context);
  const WorkingMemoryScope scope = TRY_TOOL(working_memory_scope(reader, call));
  // The kind decides how get shows the entry later: "value" is printed as JSON, "node_set" only as
  // a count.
  if (auto stored = put_working_memory_entry(call, scope, name, "value", text); !stored)
    return std::unexpected(stored.error());
  return tool_text_result("Stored working-memory value '" + name + "' (" + std::to_string(text.size()) + " bytes).");
}

ToolOutcome get(const ToolCall& call) {
  const std::string name = TRY_TOOL(required_name(call));
  GraphReader reader(call.context);
  const WorkingMemoryScope scope = TRY_TOOL(working_memory_scope(reader, call));
  // Two layers: TRY_TOOL has already returned a store failure, and an empty optional left here
  // means that the name has no entry.
  auto entry = TRY_TOOL(get_working_memory_entry(call, scope, name));
  if (!entry) return tool_error(kGraphReadFailed, not_found(name));
  // Built before the kinds part, so both replies carry it. sizeBytes is the length of the stored
  // text, not of the pretty-printed one shown.
  Json metadata{{"kind", entry->kind}, {"name", name}, {"sizeBytes", entry->value_json.size()}, {"updatedAt", entry->updated_at}};
  // A saved graph result is answered by its size, not its ids: three ids give "Nodes: 3" and a
  // nodeCount of 3.
  if (entry->kind == "node_set") {
    auto ids = saved_node_ids(entry->value_json);
    if (!ids) return tool_error(kGraphReadFailed, ids.error());
    metadata["nodeCount"] = ids->size();
    return tool_text_result("Working memory: " + name + "\nKind: node_set\nNodes: " + std::to_string(ids->size()) +
                                "\nUse graph_read_result to materialize a filtered page.",
                            std::move(metadata));
  }
  // Parsing is needed for the pretty print, and it turns stored text that is not JSON into an
  // error instead of a reply.
  auto value = common::parse_json(entry->value_json);
  if (!value) return tool_error(kGraphReadFailed, "Stored working-memory value is invalid: " + value.error());
  return tool_text_result("Working memory: " + name + "\nKind: " + entry->kind + "\n\n" + common::to_pretty(*value),
                          std::move(metadata));
}

ToolOutcome list(const ToolCall& call) {
  GraphReader reader(call.context);
  const WorkingMemoryScope scope = TRY_TOOL(working_memory_scope(reader, call));
  // The rows hold the whole values, but only their sizes go into the reply.
  auto entries = TRY_TOOL(on_store(call, [&](db::Store& store) {
    return store.read([&](db::ReadTx& tx) { return db::working_memory::list_orchestration_memory(tx, scope.owner_node_id); });
  }));
  std::string text = "Working-memory entries: " + std::to_string(entries.size()) + "\n";
  Json listed = Json::array();
  // Text and metadata are filled in the same pass, so both list the same entries in the store's
  // order. An entry "plan" holding {"step":2} reads "- plan kind=value size=10 bytes updated=...".
  for (const db::OrchestrationMemoryRow& entry : entries) {
    text += "- " + entry.name + " kind=" + entry.kind + " size=" + std::to_string(entry.value_json.size()) +
            " bytes updated=" + entry.updated_at + "\n";
    listed.push_back(
        {{"kind", entry.kind}, {"name", entry.name}, {"sizeBytes", entry.value_json.size()}, {"updatedAt", entry.updated_at}});
  }
  return tool_text_result(text, Json{{"entries", std::move(listed)}});
}

ToolOutcome remove(const ToolCall& call) {
  const std::string name = TRY_TOOL(required_name(call));
  GraphReader reader(call.context);
  const WorkingMemoryScope scope = TRY_TOOL(working_memory_scope(reader, call));
  // The delete is bound to the scope's owner, so the same name under another node is untouched.
  const bool removed = TRY_TOOL(on_store(call, [&](db::Store& store) {
    return store.write([&](db::Tx& tx) { return db::working_memory::delete_orchestration_memory(tx, scope.owner_node_id, name); });
  }));
  // A delete that removed nothing is a failure for the caller, not a silent success.
  if (!removed) return tool_error(kGraphReadFailed, not_found(name));
  return tool_text_result("Deleted working-memory value '" + name + "'.");
}

}  // namespace

// value_json must already be JSON text within the wanted size: nothing here parses or measures it,
// and get fails later on an entry it cannot parse.
GraphResult<void> put_working_memory_entry(const ToolCall& call, const WorkingMemoryScope& scope, std::string_view name,
                                           std::string_view kind, std::string_view value_json) {
  return on_store(call, [&](db::Store& store) {
    return store.write([&](db::Tx& tx) {
      return db::working_memory::put_orchestration_memory(tx, scope.owner_node_id, scope.workspace_id, name, kind,
                                                          value_json);
    });
  });
}

// A missing entry is a success with an empty optional; the caller decides whether that is an
// error.
GraphResult<std::optional<db::OrchestrationMemoryRow>> get_working_memory_entry(const ToolCall& call,
                                                                                const WorkingMemoryScope& scope,
                                                                                std::string_view name) {
  return on_store(call, [&](db::Store& store) {
    return store.read(
        [&](db::ReadTx& tx) { return db::working_memory::get_orchestration_memory(tx, scope.owner_node_id, name); });
  });
}

GraphResult<WorkingMemoryScope> working_memory_scope(GraphReader& reader, const ToolCall& call) {
  const std::string& node_id = call.caller.node_id;
  // Checked first, as the payload can only be read for a named node.
  if (node_id.empty()) return tool_error(kInvalidParams, "Working memory requires the current assistant node context.");
  // Only the payload's workspace is read, which the listed form never changes: the stored payload
  // is enough.
  const Json payload = TRY_TOOL(reader.stored_payload(node_id));
  // The workspace comes from the node's payload; neither a "workspace_id" argument nor the
  // caller's own workspace field is consulted.
  auto workspace = payload_workspace(payload);
  if (!workspace) return tool_error(kGraphReadFailed, "Node " + node_id + " has no workspace.");
  return WorkingMemoryScope{node_id, std::move(*workspace)};
}

// All four go to the blocking pool because they wait on the store.
void register_working_memory_tools(ToolTable& table) {
  table.add_blocking("working_memory_put", put);
  table.add_blocking("working_memory_get", get);
  table.add_blocking("working_memory_list", list);
  table.add_blocking("working_memory_delete", remove);
}

}  // namespace mcp
