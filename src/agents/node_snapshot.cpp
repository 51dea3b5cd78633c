/*
 * Turns the snapshot of an ended run into the assistant node's stored payload and upserts it.
 * Persisting takes the answer text and timeline out of the snapshot, builds the payload from what
 * is left, lends the bulk to it for serialising and takes it back. The text is then parsed and
 * prepared outside the transaction, and the write comes last. The readers of labels and ids treat
 * absent, blank or misshapen values as none, so odd execution data gives null fields; a missing
 * workspace id is an error.
 */
#include "agents/node_snapshot.h"

#include "agents/event_keys.h"
#include "agents/execution_data.h"
#include "agents/finalize_text.h"
#include "common/json_members.h"
#include "common/utf8.h"
#include "db/nodes/nodes.h"
#include "db/store.h"

namespace agents {

using common::Json;

namespace {

using common::json_or_null;

// A value that counts: a JSON string that is not blank, as stored.
std::optional<std::string> counting_text(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (common::utf8::trim(text).empty()) return std::nullopt;
  return text;
}

// A key that yields no text does not end the search: the next one is tried. The order of keys is
// therefore the order of preference.
std::optional<std::string> first_meta_text(const Json& data, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto text = string_from_execution_meta(data, key)) return text;
  return std::nullopt;
}

// Returns a reference into data, or to one shared empty object when there is no usable "meta", so
// callers can look keys up without a check. The reference must not outlive data.
const Json& meta_of(const Json& data) {
  static const Json kEmpty = Json::object();
  if (!data.is_object()) return kEmpty;
  auto meta = data.find("meta");
  return meta != data.end() && meta->is_object() ? *meta : kEmpty;
}

// A snapshot's content and execution-data timeline, taken out of it for the time a payload holds
// them; whatever happens, they are back in the snapshot when this goes away.
class BorrowedBulk {
 public:
  // The moved-from string has an unspecified value, hence the clear: the payload built meanwhile
  // must see empty content. An array timeline is replaced by an empty array; a timeline of another
  // type is not borrowed and is simply copied with the rest.
  explicit BorrowedBulk(AgentRunSnapshot& snapshot) : snapshot_(snapshot), content_(std::move(snapshot.content)) {
    snapshot.content.clear();
    if (auto it = snapshot.execution_data.find("timeline"); it != snapshot.execution_data.end() && it->is_array()) {
      timeline_ = std::move(*it);
      *it = Json::array();
    }
  }
  BorrowedBulk(const BorrowedBulk&) = delete;
  BorrowedBulk& operator=(const BorrowedBulk&) = delete;
  // Covers the early returns too: when the payload cannot be built or the store is null, nothing
  // has been lent yet, and the bulk goes from here straight back to the snapshot.
  ~BorrowedBulk() {
    snapshot_.content = std::move(content_);
    if (timeline_) snapshot_.execution_data["timeline"] = std::move(*timeline_);
  }

  // Into the payload's "content" and "execution_data" (an object, as built from the snapshot).
  void lend_to(Json& content, Json& execution_data) {
    content = std::move(content_);
    // Moving the value out leaves timeline_ engaged. take_back and the destructor rely on that to
    // know that a timeline was borrowed.
    if (timeline_ && execution_data.is_object()) execution_data["timeline"] = std::move(*timeline_);
  }
  // Must follow lend_to and come before the destructor, which would otherwise put moved-from
  // values into the snapshot. The payload has lost its bulk afterwards, so it must be serialised
  // first.
  void take_back(Json& content, Json& execution_data) {
    if (content.is_string()) content_ = std::move(content.get_ref<std::string&>());
    if (timeline_ && execution_data.is_object())
      if (auto it = execution_data.find("timeline"); it != execution_data.end()) *timeline_ = std::move(*it);
  }

 private:
  AgentRunSnapshot& snapshot_;
  std::string content_;
  std::optional<Json> timeline_;
};

}  // namespace

// The lines "Fix login", "```sh", "make", "```", "now" give "Fix login now": a fence line flips
// fenced and leaves a space, and the lines between fences are dropped. A fence that is not closed
// drops everything after it.
std::optional<std::string> ai_label_from_execution_data(const Json& execution_data) {
  auto proposed = first_present_text(meta_of(execution_data), {"ai_label", "aiLabel", "agent_ai_label", "runtime_ai_label"});
  if (!proposed) return std::nullopt;
  std::string kept;
  bool fenced = false;
  std::string_view rest = *proposed;
  while (true) {
    const size_t end = rest.find('\n');
    // On the last line end is npos and substr takes all that is left; the loop then stops before
    // remove_prefix, where npos + 1 would wrap to 0.
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (common::utf8::trim_start(line).starts_with("```")) {
      fenced = !fenced;
      kept += ' ';
    } else if (!fenced) {
      kept.append(line);
      kept += ' ';
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string collapsed = text::collapse_whitespace(text::spaces_for_breaks(kept));
  // label is a view into collapsed, which must stay alive and unchanged until the cut. Trimming
  // comes before the cut, so stripped marks do not use up the 80 characters.
  std::string_view label = text::trim_chars(common::utf8::trim(collapsed), "\"'-.`");
  if (label.empty()) return std::nullopt;
  return text::cut_chars(label, kAiLabelMaxChars);
}

std::optional<std::string> insight_parent_node_id_from_execution_data(const Json& execution_data) {
  if (auto id = string_from_execution_meta(execution_data, "insight_parent_node_id")) return id;
  return parent_id_from_execution_data(execution_data);
}

// Copies the content and the whole execution data into the payload, which is why the persisting
// caller takes the bulk out first.
Result<Json> local_node_snapshot_payload(const AgentRunSnapshot& snapshot, int64_t now_unix_millis) {
  const Json& data = snapshot.execution_data;
  auto workspace = workspace_id_from_execution_data(data);
  if (!workspace) return fail(std::string("Cannot persist local authoritative node without workspace id."));
  const Json& meta = meta_of(data);

  // A blank or non-text agent id at the top level counts as missing, and "meta" is asked next.
  std::optional<std::string> agent_id = counting_text(first_present(data, {"agent_id", "agentId"}));
  if (!agent_id) agent_id = first_meta_text(data, {"agent_id", "agentId", "selected_agent_id", "selectedAgentId"});
  // Unlike the agent id, a value found at the top level settles the matter: if it is blank the
  // field becomes null and "meta" is not consulted.
  const Json* base_from = first_present(data, {"base_selected_from_node_id", "baseSelectedFromNodeId"});
  if (!base_from) base_from = first_present(meta, {"base_selected_from_node_id", "baseSelectedFromNodeId"});

  // Missing values are written as null, so the set of keys stays the same from run to run. A clock
  // before the epoch is written as "0".
  return Json{
      {"id", snapshot.assistant_node_id},
      {"role", "assistant"},
      {"workspaceId", *workspace},
      {"parentId", json_or_null(parent_id_from_execution_data(data))},
      {"content", snapshot.content},
      {"aiLabel", json_or_null(ai_label_from_execution_data(data))},
      {"llmModel", json_or_null(first_meta_text(data, {"llmModel", "provider_model", "model"}))},
      {"llmProvider", json_or_null(first_meta_text(data, {"provider_selected_provider", "provider", "llmProvider"}))},
      {"agent_id", json_or_null(agent_id)},
      {"status", snapshot.status},
      {"execution_data", data},
      {"promptTokens", json_or_null(snapshot.input_tokens)},
      {"completionTokens", json_or_null(snapshot.output_tokens)},
      {"totalTokens", json_or_null(snapshot.total_tokens)},
      {"base_commit_sha", json_or_null(snapshot.parent_commit)},
      {"output_commit_sha", json_or_null(snapshot.output_commit_sha)},
      {"base_selected_from_node_id", json_or_null(counting_text(base_from))},
      {"git_branch_name", json_or_null(snapshot.git_branch_name)},
      {"updatedAt", std::to_string(std::max<int64_t>(now_unix_millis, 0))},
  };
}

Status persist_local_node_snapshot(const app::AppHandle& app, db::Store* store, AgentRunSnapshot& snapshot) {
  std::string workspace;
  Json stored;
  {
    std::string text;
    // The payload borrows the snapshot's content and timeline, the bulk of a long answer, while it
    // is written out, and gives them back: they are not copied once more.
    BorrowedBulk bulk(snapshot);
    Json payload = TRY(local_node_snapshot_payload(snapshot, app.clock().now_unix_millis()));
    // Checked before the loan, so this return still finds the bulk in the guard.
    if (!store) return fail(std::string("The store is not open."));
    workspace = payload["workspaceId"].get<std::string>();
    bulk.lend_to(payload["content"], payload["execution_data"]);
    text = common::to_compact(payload);
    // Done before the parse below can fail, so its early return leaves the snapshot whole.
    bulk.take_back(payload["content"], payload["execution_data"]);
    // Read back as the store reads a payload, before the write: a long answer's parse and
    // serialisation do not hold the writer connection.
    stored = TRY(db::nodes::parse_local_node_payload(text));
  }
  // Its stored text and columns too, unless its timeline needs the store to be repaired.
  const std::optional<db::nodes::PreparedLocalNode> prepared = db::nodes::prepare_local_node(stored, store->clock());
  return store->write([&](db::Tx& tx) {
    // Without a prepared form the parsed payload is handed over instead; it is not needed after
    // that, so it is moved.
    if (prepared)
      return db::nodes::upsert_prepared_local_node(tx, snapshot.assistant_node_id, workspace, *prepared);
    return db::nodes::upsert_parsed_local_node(tx, snapshot.assistant_node_id, workspace, std::move(stored));
  });
}

}  // namespace agents
