// The runner's output line protocol. Every line the runner writes becomes a session entry in the
// store, a run log line and an event to the page:
//   - a standard-output line holding a JSON object is a runner event: "runId" is added when it has
//     none, it is stored as "merge_review:{type}" ("merge_review:event" without a string "type")
//     with its compact text, logged on the stream "event" and forwarded as it is;
//   - any other standard-output line (prose, an empty line, JSON that is no object) is stored as
//     "merge_review:stdout", logged on "stdout" and sent as a timeline event of level "info";
//   - every standard-error line is stored as "merge_review:stderr", logged on "stderr" and sent as a
//     timeline event of level "warning".
// Lines arrive already bounded and decoded (process/line_splitter.h); JSON is parsed with the depth
// limit. A burst of standard-output lines is stored in one transaction and logged in one append;
// its events then go out one by one, in order. Store and log failures never stop the reading. The
// entries go to the store the caller hands over; without one (null) they are not stored.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"

namespace db {
class Store;
}

namespace merge_review {

// Sees each runner event after it was stored and before it is sent.
using RunnerEventHook = std::function<void(const common::Json& event)>;

void handle_stdout_lines(const app::AppHandle& app, db::Store* store, std::string_view run_id,
                         const std::vector<std::string>& lines, const RunnerEventHook& hook = {});
void handle_stderr_line(const app::AppHandle& app, db::Store* store, std::string_view run_id, const std::string& line);

// {"event": {"level", "message", "timestamp"}, "runId", "type": "timeline"}
common::Json timeline_event(std::string_view run_id, std::string_view level, std::string_view message,
                            int64_t unix_millis);

}  // namespace merge_review
