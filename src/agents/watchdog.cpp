/*
 * Adds up how long each registered run has gone without activity and ends those that reach the
 * idle limit. A tick first repairs runs nobody drives, where this instance may, then copies the
 * session list and looks at the runs one by one. The time-out is decided and marked in the run's
 * state under its lock; the event, the ledger write and the termination follow once the lock is
 * released. The gap between two ticks decides whether the elapsed time counts or the idle count
 * starts again from zero.
 */
#include "agents/watchdog.h"

#include <mutex>
#include <thread>
#include <unordered_map>

#include "agents/agent_state.h"
#include "common/periodic_task.h"
#include "common/saturating.h"
#include "common/str_cat.h"
#include "agents/emit.h"
#include "agents/logged_write.h"
#include "agents/recovery.h"
#include "agents/run_fold.h"
#include "agents/stop.h"
#include "db/ledger/ledger.h"
#include "db/reconcile/reconcile.h"
#include "db/store.h"
#include "log/logging.h"
#include "process/stop_gate.h"

namespace agents {

using common::cat;

using common::Json;

namespace {

using common::saturating_add;
using common::saturating_sub;

void log(std::string_view text) { logging::backend_log(text); }

struct Timeout {
  std::string message;
  int64_t idle = 0;
};

// The run's idle accounting for this tick, under its lock; a timeout when it reached the limit.
std::optional<Timeout> account_idle(AgentRunState& state, int64_t now, bool suspended, bool held) {
  // The clock can step back; taking the later time makes the elapsed time zero then and keeps the
  // mark where it was. Otherwise the mark moves to this tick, so the next tick adds only the time
  // since this one.
  const int64_t last = std::max(now, state.last_event_at_ms);
  const int64_t elapsed = std::max<int64_t>(saturating_sub(last, state.last_event_at_ms), 0);
  // Starting from 0 with 30,000 added per tick, the 20th tick brings idle to 600,000, which is no
  // longer below the limit.
  const int64_t idle = (suspended || held) ? 0 : saturating_add(state.idle_ms, elapsed);
  state.last_event_at_ms = last;
  state.idle_ms = idle;
  // An ended or finalised run still gets its idle count updated, but its outcome is left alone.
  // The timed-out flag keeps later ticks from timing the run out again.
  if (state.terminal_status || state.finalized || state.watchdog_timed_out || idle < kWatchdogIdleLimitMillis)
    return std::nullopt;
  Timeout timeout{cat("Agent run produced no runtime events for ", idle / 1000, " seconds while the app was awake; last activity was ", state.last_event_type, "."),
                  idle};
  state.watchdog_timed_out = true;
  state.terminal_status = std::string(db::to_text(db::RunStatus::failed_runtime));
  auto cut = clean_failure_reason(timeout.message);
  state.stop_reason = cut;
  state.failure_reason = cut;
  // Setting a key on a JSON array, string or number throws, so such a value is replaced by an
  // object first.
  if (!state.meta.is_object()) state.meta = Json::object();
  state.meta["native_watchdog_timeout"] = true;
  state.meta["native_watchdog_idle_ms"] = idle;
  return timeout;
}

// Carries out a time-out already marked in the run's state. The registry must be set, which the
// tick has checked; without a store the ledger write is skipped and the child is still terminated.
void time_out(const app::AppHandle& app, const RunDeps& deps, const std::string& node, uint32_t pid,
              const Timeout& timeout, int64_t now) {
  log(cat("[AGENT_WATCHDOG] event=timeout node_id=", node, " pid=", pid, " idle_ms=", timeout.idle, " reason=", timeout.message));
  emit_agent_event(app, deps, node,
                   Json{{"idle_ms", timeout.idle},
                        {"phase", "timed_out"},
                        {"pid", pid},
                        {"reason", timeout.message},
                        {"status", "failed_runtime"},
                        {"stream_source", "native_watchdog"},
                        {"timestamp", now},
                        {"type", "watchdog:timeout"}});
  if (deps.store)
    write_or_log(*deps.store, "timed_out", node, [&](db::Tx& tx) {
      return db::ledger::update_agent_run_phase(tx, node, db::RunStatus::failed_runtime, db::RunPhase::timed_out,
                                                timeout.message);
    });
  if (Status ended = terminate_agent_child(*deps.registry, node, pid, false); !ended)
    log(cat("[AGENT_WATCHDOG] event=terminate_failed node_id=", node, " pid=", pid, " err=", ended.error()));
}

}  // namespace

void run_agent_watchdog_tick(const app::AppHandle& app, const WatchdogDeps& deps, WatchdogClock& clock,
                             int64_t now_ms) {
  // Once the application's stop has begun no repair or time-out starts: the next start has them.
  if (stop_gate::stop_begun()) return;
  const int64_t now = std::max<int64_t>(now_ms, 0);
  const int64_t gap = saturating_sub(now, clock.last_poll_ms);
  clock.last_poll_ms = now;

  // The repairs of runs nobody drives assume no other instance drives them: only the holder of the
  // data folder's lock runs them.
  const bool repairs = deps.repairs_allowed;
  if (repairs) {
    // A failed repair is logged and the tick goes on, since the idle check below does not use its
    // result.
    auto recovered = recover_terminal_agent_runs_from_journal(app, deps.run);
    if (!recovered) log("[AGENT_WATCHDOG] event=terminal_journal_replay.failed err=" + recovered.error());
    else if (*recovered > 0) log(cat("[AGENT_WATCHDOG] event=terminal_journal_replay.recovered count=", *recovered));
  }

  if (db::Store* store = repairs ? deps.run.store.get() : nullptr) {
    auto failed = store->write([](db::Tx& tx) {
      return db::reconcile::reconcile_stale_prelaunch_local_nodes(tx, kStalePrelaunchSeconds, "watchdog");
    });
    if (!failed) log("[AGENT_WATCHDOG] event=prelaunch_local_reconcile_failed err=" + failed.error());
    else if (*failed > 0) log(cat("[AGENT_WATCHDOG] event=prelaunch_local_failed_setup count=", *failed));
  }

  AgentState* registry = deps.run.registry.get();
  if (!registry) return;
  std::unordered_map<std::string, uint32_t> sessions;
  {
    auto pids = registry->session_pids();
    if (!pids) {
      log("[AGENT_WATCHDOG] event=sessions_lock_failed err=" + pids.error());
      return;
    }
    sessions = std::move(*pids);
  }
  // A gap of 35,000 still counts as time awake; 35,001 resets the idle time of the runs in this
  // tick.
  const bool suspended = gap > kWatchdogSuspensionGapMillis;
  if (suspended && !sessions.empty())
    log(cat("[AGENT_WATCHDOG] event=suspension_gap poll_gap_ms=", gap, " active_runs=", sessions.size()));

  for (const auto& [node, pid] : sessions) {
    SharedRunState run;
    {
      auto found = registry->run_state(node);
      if (!found) {
        log(cat("[AGENT_WATCHDOG] event=run_states_lock_failed node_id=", node, " err=", found.error()));
        continue;
      }
      run = std::move(*found);
    }
    if (!run) continue;
    const bool held = registry->activity_holds->take_activity(node);
    std::optional<Timeout> timeout;
    {
      auto state = run->lock();
      if (!state) {
        log(cat("[AGENT_WATCHDOG] event=run_state_lock_failed node_id=", node, " err=", state.error()));
        continue;
      }
      timeout = account_idle(**state, now, suspended, held);
    }
    // The run's lock was released with the scope above. Holding it here would block its other
    // users during the event, the store write and the termination.
    if (timeout) time_out(app, deps.run, node, pid, *timeout, now);
  }
}

void start_agent_run_watchdog(const app::AppHandle& app, WatchdogDeps deps) {
  // The clock starts at the present time: from zero, the first tick would see a gap reaching back
  // to 1970 and take it for a suspension.
  auto clock = std::make_shared<WatchdogClock>(WatchdogClock{std::max<int64_t>(app.clock().now_unix_millis(), 0)});
  // A failure to start the thread throws std::system_error, which ends the process: the watchdog
  // is not optional.
  auto task = std::make_shared<common::PeriodicTask>(
      common::PeriodicTask::Schedule{.first_wait = kWatchdogTickPeriod, .interval = kWatchdogTickPeriod},
      [app, deps = std::move(deps), clock] { run_agent_watchdog_tick(app, deps, *clock, app.clock().now_unix_millis()); });
  app::AppHandle shared = app;
  // The stop callback holds the task, which keeps it alive after this function returns.
  shared.add_service_stop([task] { task->stop(); });
}

}  // namespace agents
