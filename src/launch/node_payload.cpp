/*
 * Reads and edits the JSON of graph nodes without trusting its shape. The readers go through
 * value_string, which turns a missing, mistyped or blank entry into nullopt, so callers can chain
 * fallbacks and compare results directly. merge_meta is the one writer here.
 */
#include "launch/node_payload.h"

#include "common/utf8.h"

namespace agent_launch {

using common::Json;

std::optional<std::string> value_string(const Json* value, std::string_view key) {
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(key);
  if (it == value->end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = common::utf8::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> node_id(const Json& payload) { return value_string(payload, "id"); }

std::optional<std::string> node_thread_id(const Json& payload) {
  if (auto id = value_string(payload, "threadId")) return id;
  return value_string(payload, "thread_id");
}

const Json* node_meta(const Json& payload) {
  if (!payload.is_object()) return nullptr;
  auto data = payload.find("execution_data");
  if (data == payload.end() || !data->is_object()) return nullptr;
  auto meta = data->find("meta");
  if (meta == data->end() || !meta->is_object()) return nullptr;
  return &*meta;
}

bool is_commit_node(const Json& payload) {
  // An absent role also differs from "assistant", so a payload that is not an object leaves here
  // and the find below runs on an object.
  if (value_string(payload, "role") != "assistant") return false;
  auto kind = value_string(payload, "node_kind");
  if (!kind) kind = value_string(payload, "nodeKind");
  if (kind == "commit") return true;
  auto commit = payload.find("commit");
  if (commit != payload.end() && commit->is_object()) {
    auto sha = commit->find("sha");
    // Any string counts, even a blank one, because this does not go through value_string.
    if (sha != commit->end() && sha->is_string()) return true;
    auto source = commit->find("source_kind");
    if (source != commit->end() && source->is_string() && source->get_ref<const std::string&>() == "external")
      return true;
  }
  return value_string(node_meta(payload), "sync_source") == "external_git";
}

Status merge_meta(Json& payload, const Json& entries) {
  if (!payload.is_object()) return fail("Node execution_data must be an object.");
  auto data = payload.find("execution_data");
  if (data == payload.end() || !data->is_object()) return fail("Node execution_data must be an object.");
  auto meta = data->find("meta");
  // Comes after the check of execution_data, so a failure leaves nothing half written.
  if (meta == data->end()) meta = data->emplace("meta", Json::object()).first;
  if (!meta->is_object()) return fail("Node execution_data.meta must be an object.");
  // The merge is shallow: with {"a": {"x": 1}} stored, an entry {"a": {"y": 2}} leaves {"a": {"y":
  // 2}}.
  for (auto it = entries.begin(); it != entries.end(); ++it) (*meta)[it.key()] = it.value();
  return {};
}

}  // namespace agent_launch
