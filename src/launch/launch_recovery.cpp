/*
 * Periodically picks up launch requests whose lease has expired and brings each to an outcome. The
 * periodic task runs a pass, the pass builds a service and calls recover_expired, and that hands
 * each listed row to resume_existing. There the row is read again, because it may have changed
 * since the listing, and is answered from its run or snapshot, or else launched again. One row's
 * failure is logged and the batch goes on, while a failure before the rows are reached ends the
 * pass with a single batch line.
 */
#include "launch/launch_recovery.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "common/periodic_task.h"
#include "db/settings/settings.h"
#include "log/logging.h"

namespace agent_launch {

namespace {

constexpr std::string_view kTag = "[AGENT_LAUNCH_RECOVERY] ";

void append_code_point(std::string& out, unsigned code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  out += buffer;
}

}  // namespace

// Works byte by byte, and bytes of multi-byte UTF-8 characters are copied as they are, apart from
// C1 controls. Escaping the backslash as well keeps a real newline distinct from the two typed
// characters "\n" in the log.
std::string escape_log_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') out += "\\\\";
    else if (byte == '\n') out += "\\n";
    else if (byte == '\r') out += "\\r";
    else if (byte == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7f) append_code_point(out, byte);
    else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      append_code_point(out, static_cast<unsigned char>(text[++i]));  // C1 controls, NEL among them
    } else out.push_back(text[i]);
  }
  return out;
}

std::string recovery_request_failed_line(std::string_view request_id, std::string_view error) {
  return std::string(kTag) + "event=request.failed request_id=" + escape_log_value(request_id) +
         " err=" + escape_log_value(error);
}

std::string recovery_batch_recovered_line(uint64_t count) {
  return std::string(kTag) + "event=batch.recovered count=" + std::to_string(count);
}

std::string recovery_batch_failed_line(std::string_view error) {
  return std::string(kTag) + "event=batch.failed err=" + escape_log_value(error);
}

// Returns how many rows got an answer, which includes snapshots of renewed rows. A row that has
// vanished gives an empty outcome and is neither counted nor logged.
Result<uint64_t> AgentLaunchService::recover_expired(uint32_t limit, const RecoveryLog& log) const {
  auto rows = TRY(store_->read(
      [&](db::ReadTx& tx) { return db::leases::list_expired_agent_launch_requests(tx, limit); }));
  if (rows.empty()) return uint64_t{0};
  // Comes after the empty check so that an idle pass opens no write transaction.
  auto identity = TRY(store_->write([](db::Tx& tx) { return db::settings::get_local_identity(tx); }));
  std::optional<std::string> token;
  // A token error ends the pass before any row is touched; without this seam the rows are
  // relaunched with an empty token.
  if (seams_.current_mcp_auth_token) token = TRY(seams_.current_mcp_auth_token());

  uint64_t settled = 0;
  for (const db::AgentLaunchRequestRow& row : rows) {
    auto outcome = resume_existing(row.request_id, row.workspace_id, row.thread_id, token.value_or(""),
                                   identity.local_user_id, std::nullopt);
    if (!outcome) log(recovery_request_failed_line(row.request_id, outcome.error()));
    else if (*outcome) ++settled;
  }
  return settled;
}

// The order of checks matters: a recorded run wins over the lease, so a launch that already has a
// run is not started twice. Only a row with no run, no failed status and a lease that is absent or
// not later than now reaches launch. An empty result means the request id has no row.
Result<std::optional<AgentLaunchResponse>> AgentLaunchService::resume_existing(
    std::string_view request_id, std::string_view workspace_id, const std::optional<std::string>& thread_id,
    std::string auth_token, std::string user_id, std::optional<std::string> trace_id) const {
  using Answer = std::optional<AgentLaunchResponse>;
  auto row = TRY(store_->read([&](db::ReadTx& tx) { return db::leases::get_agent_launch_request(tx, request_id); }));
  if (!row) return Answer();
  TRY(validate_existing_request_place(*row, workspace_id, thread_id));
  if (auto answer = TRY(response_from_existing(*row))) return Answer(TRY(settle_replay(*row, std::move(*answer))));
  // Someone renewed the lease since the listing: that launcher is alive and finishes the launch.
  if (row->lease_expires_at && *row->lease_expires_at > store_->now_unix_seconds())
    return Answer(TRY(existing_snapshot(*row)));

  auto [request, plan] = TRY(decode_durable_record(row->request_json));
  // Stored requests never contain the token, so it must be set before launching; the stored user
  // and trace id are replaced too.
  request.auth_token = std::move(auth_token);
  request.current_user_id = std::move(user_id);
  request.trace_id = std::move(trace_id);
  return Answer(TRY(launch(request)));
}

void run_launch_recovery_pass(const app::AppHandle& app, const LaunchDeps& deps, uint32_t batch_limit,
                              const AgentLaunchService::RecoveryLog& log) {
  auto service = AgentLaunchService::from(app, deps);
  // A service that could not be built is folded into the same result, so both kinds of failure
  // leave through one log line.
  auto settled = service ? service->recover_expired(batch_limit, log) : Result<uint64_t>(fail(service.error()));
  if (!settled) log(recovery_batch_failed_line(settled.error()));
  else if (*settled > 0) log(recovery_batch_recovered_line(*settled));
}

// With the default schedule ticks fall at 5, 35 and 65 seconds. If the first pass lasts until 70,
// those for 35 and 65 follow at once, and the next waits for 95.
void start_agent_launch_recovery(app::AppHandle app, LaunchDeps deps, RecoverySchedule schedule) {
  // The next tick stays on the original grid: ticks that fell due during a long pass fire at once.
  const common::PeriodicTask::Schedule ticks{
      .first_wait = schedule.first_delay, .interval = schedule.period, .pace = common::PeriodicTask::Pace::on_a_grid};
  auto task = std::make_shared<common::PeriodicTask>(ticks, [app, deps = std::move(deps), batch_limit = schedule.batch_limit] {
    try {
      run_launch_recovery_pass(app, deps, batch_limit, logging::backend_log);
    } catch (const std::exception& e) {  // a throwing run start must not end the process
      logging::backend_log(recovery_batch_failed_line(std::string("Launch recovery pass failed: ") + e.what()));
    }
  });
  // The stop holds only the task, never the application, so the application can go away.
  app.add_service_stop([task] { task->stop(); });
}

}  // namespace agent_launch
