/*
 * Reads optional texts out of execution data and records a session's status in the store. The
 * three readers share non_blank_text, so they agree on what counts as absent.
 */
#include "agents/execution_data.h"

#include "agents/event_keys.h"
#include "common/utf8.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "log/logging.h"

namespace agents {

using common::Json;

namespace {

// A blank value does not fall through to the next key: {"parentId": " ", "parent_id": "n1"} gives
// none, because the lookup stops at parentId.
std::optional<std::string> non_blank_text(const Json& object, std::initializer_list<std::string_view> keys) {
  auto text = first_present_text(object, keys);
  if (!text || common::utf8::trim(*text).empty()) return std::nullopt;
  return std::string(*text);
}

}  // namespace

std::optional<std::string> parent_id_from_execution_data(const Json& execution_data) {
  return non_blank_text(execution_data, {"parentId", "parent_id"});
}

std::optional<std::string> workspace_id_from_execution_data(const Json& execution_data) {
  // The snake_case key comes first here, unlike for the parent id, so workspace_id wins when both
  // are present.
  return non_blank_text(execution_data, {"workspace_id", "workspaceId"});
}

std::optional<std::string> string_from_execution_meta(const Json& execution_data, std::string_view key) {
  const Json* meta = first_present(execution_data, {"meta"});
  if (!meta || !meta->is_object()) return std::nullopt;
  return non_blank_text(*meta, {key});
}

void update_local_session_status(db::Store* store, std::string_view session_id, std::string_view status,
                                 const std::optional<std::string>& repo_path) {
  // The lambda folds a null store and a failed write into one Status, so both end in the single
  // log line below.
  Status updated = [&]() -> Status {
    if (!store) return fail("the store is not open");
    return store->write([&](db::Tx& tx) {
      return db::telemetry::update_session_status(tx, session_id, status, repo_path, std::nullopt);
    });
  }();
  if (!updated)
    logging::backend_log("[RCSTRM] local_session_status_update_failed session_id=" + std::string(session_id) +
                         " status=" + std::string(status) + " err=" + updated.error());
}

}  // namespace agents
