// Store writes whose failure does not change what the run does next (a phase mark, a telemetry
// line, a retry counter): the failure is logged with what was being written, never dropped
// silently. Writes whose failure matters are made with store.write and their error returned.
#pragma once

#include <string_view>
#include <utility>

#include "common/result.h"
#include "db/store.h"

namespace agents {

// Logs "[AGENT_STORE] event=write_failed what={what} node_id={node} err={error}".
void log_failed_write(std::string_view what, std::string_view node_id, std::string_view error);

// store.write(fn); a failure is logged as above.
template <class F>
void write_or_log(db::Store& store, std::string_view what, std::string_view node_id, F&& fn) {
  if (auto written = store.write(std::forward<F>(fn)); !written) log_failed_write(what, node_id, written.error());
}

}  // namespace agents
