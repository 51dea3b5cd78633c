#include "agents/emit.h"

#include "agents/agent_state.h"
#include "agents/event_keys.h"
#include "agents/logged_write.h"
#include "agents/run_fold.h"
#include "common/time_format.h"
#include "db/journal/journal.h"
#include "db/ledger/ledger.h"
#include "db/ledger/run_state.h"
#include "db/payload/timeline.h"
#include "db/payload/tool_output.h"
#include "db/reconcile/reconcile.h"
#include "db/store.h"
#include "log/logging.h"

namespace agents {

using common::Json;

namespace {

// 0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z: the times RFC 3339 text can hold.
constexpr int64_t kFirstCalendarMillis = -62'135'596'800'000;
constexpr int64_t kLastCalendarMillis = 253'402'300'799'999;

bool is_one_of(std::string_view type, std::initializer_list<std::string_view> types) {
  for (auto t : types)
    if (t == type) return true;
  return false;
}

std::optional<std::string> text_member(const Json& event, std::string_view key) {
  if (auto value = first_present_text(event, {key})) return std::string(*value);
  return std::nullopt;
}

void write_activity(const app::AppHandle& app, db::Store& store, std::string_view node_id, std::string_view type,
                    int64_t t, const std::optional<std::string>& terminal_status) {
  if (t < kFirstCalendarMillis || t > kLastCalendarMillis) t = app.clock().now_unix_millis();
  const std::string last_event_at = common::rfc3339_millis(t);
  Status written = store.write([&](db::Tx& tx) {
    return db::reconcile::update_local_node_runtime_activity(tx, node_id, last_event_at, type, terminal_status);
  });
  if (!written)
    logging::backend_log("[RCSTRM] activity_persist_failed session_id=" + std::string(node_id) +
                         " event_type=" + std::string(type) + " err=" + written.error());
}

struct Journalled {
  db::AgentRunLedgerRow row;
  int64_t seq = 0;
};

// The companion's write in a savepoint of the event's transaction: best effort, as on its own, so
// its failure never costs the event its journal row. True when it was set and kept.
bool run_companion(db::Tx& tx, const JournalCompanion* companion) {
  if (!companion || !*companion) return false;
  // Cached: a burst whose companions run one by one opens one of these per event.
  db::sqlite::Connection& conn = tx.conn();
  (void)conn.exec_cached("SAVEPOINT journal_companion");
  const bool kept = static_cast<bool>((*companion)(tx));
  if (!kept) (void)conn.exec_cached("ROLLBACK TO journal_companion");
  (void)conn.exec_cached("RELEASE journal_companion");
  return kept;
}

// What the journal and the activity keep of an event.
struct EventFields {
  std::string type;
  std::optional<std::string> status;
  std::optional<std::string> phase;
  std::optional<std::string> terminal_candidate;
};

EventFields fields_of(const Json& event) {
  EventFields fields{text_member(event, "type").value_or("event"), text_member(event, "status"),
                     text_member(event, "phase"), std::nullopt};
  fields.terminal_candidate = text_member(event, "provider_status").or_else([&] { return fields.status; });
  return fields;
}

// Reads the node's ledger row and appends the event to its run's journal in one grouped write, so
// the stream pays for one transaction per event. No row: none. A failed append is logged; the row
// is then read on its own so that the node's activity is still kept.
std::optional<db::AgentRunLedgerRow> journal_event(db::Store& store, std::string_view node_id, const EventFields& fields,
                                                   const Json& event, std::optional<int64_t>& seq,
                                                   const JournalCompanion* companion) {
  const std::string& type = fields.type;
  const std::string payload = common::to_compact(event);
  auto journalled = store.write_grouped([&](db::Tx& tx) -> Result<std::optional<Journalled>> {
    run_companion(tx, companion);
    auto row = TRY(db::ledger::get_agent_run_ledger_by_assistant(tx, node_id));
    if (!row) return std::optional<Journalled>();
    int64_t appended =
        TRY(db::journal::append_agent_run_event(tx, row->run_id, node_id, type, fields.status, fields.phase, payload));
    return std::optional<Journalled>(Journalled{std::move(*row), appended});
  });
  // A failed append undid the companion with it: it is written on its own.
  if (!journalled && companion && *companion) write_or_log(store, "event_companion", node_id, *companion);
  if (journalled) {
    if (!*journalled) return std::nullopt;
    seq = (*journalled)->seq;
    return std::move((*journalled)->row);
  }
  auto row = store.read([&](db::ReadTx& tx) { return db::ledger::get_agent_run_ledger_by_assistant(tx, node_id); });
  if (!row || !*row) return std::nullopt;  // no run to journal for, or the store cannot be read
  logging::backend_log("[RCSTRM] journal_append_failed session_id=" + std::string(node_id) + " event_type=" + type +
                       " err=" + journalled.error());
  return std::move(*row);
}

// After the event's journal row: stamps the emitted copy and keeps the node's runtime activity.
void stamp_and_record_activity(const app::AppHandle& app, db::Store& store, AgentState* registry,
                               std::string_view node_id, Json& event, const EventFields& fields,
                               const db::AgentRunLedgerRow& row, std::optional<int64_t> seq) {
  const std::string& type = fields.type;
  if (seq && event.is_object()) {
    event["run_id"] = row.run_id;
    event["nodeId"] = std::string(node_id);
    event["seq"] = *seq;
    event["timestamp"] = app.clock().now_unix_millis();
    // The event's own status and phase are kept, the adapter's lines included: they describe the
    // event. The ledger's fill only what it lacks, and the ledger's columns are never written here.
    if (!event.contains("phase")) event["phase"] = row.phase;
    if (!event.contains("status")) event["status"] = row.status;
  }

  const int64_t t = event_time_or(event, app.clock().now_unix_millis());
  const auto& terminal_candidate = fields.terminal_candidate;
  if (terminal_candidate && db::is_terminal(std::string_view(*terminal_candidate)) &&
      is_one_of(type, {"stop", "finalize_ack", "provider_stop", "agent:lifecycle"})) {
    if (registry) registry->activity_persisted_at.forget(node_id);
    write_activity(app, store, node_id, type, t, terminal_candidate);
  } else if (type == "finalize_ack") {
    write_activity(app, store, node_id, type, t, std::nullopt);
  } else if (!registry || registry->activity_persisted_at.admit(node_id, t)) {
    write_activity(app, store, node_id, type, t, std::nullopt);
  }
}

// Journals the event of a node that has a ledger row, stamps the emitted copy, and keeps the node's
// runtime activity.
void journal_and_record_activity(const app::AppHandle& app, db::Store& store, AgentState* registry,
                                 std::string_view node_id, Json& event, const JournalCompanion* companion) {
  const EventFields fields = fields_of(event);
  std::optional<int64_t> seq;
  auto row = journal_event(store, node_id, fields, event, seq, companion);
  if (!row) return;
  stamp_and_record_activity(app, store, registry, node_id, event, fields, *row, seq);
}

void send_and_wake(const app::AppHandle& app, AgentState* registry, std::string_view assistant_node_id, Json event) {
  auto type = event_type_of(event);
  const bool wakes = type && wakes_activity_watch(*type);
  // Built member by member: a braced list would build each pair as an array first.
  Json payload(Json::value_t::object);
  auto& members = payload.get_ref<Json::object_t&>();
  members.emplace("event", std::move(event));
  members.emplace("nodeId", std::string(assistant_node_id));
  app.emit(kAgentEventName, payload);
  if (wakes && registry) registry->activity.bump();
}

}  // namespace

bool wakes_activity_watch(std::string_view type) {
  return is_one_of(type, {"exit", "stop", "finalize_ack", "provider_stop", "agent:lifecycle", "controller_stop_requested"});
}

void emit_agent_event(const app::AppHandle& app, std::string_view assistant_node_id, const Json& event_in) {
  emit_agent_event_with(app, run_deps_of(app), assistant_node_id, event_in, JournalCompanion());
}

void emit_agent_event(const app::AppHandle& app, const RunDeps& deps, std::string_view assistant_node_id,
                      const Json& event_in) {
  emit_agent_event_with(app, deps, assistant_node_id, event_in, JournalCompanion());
}

void emit_agent_event_with(const app::AppHandle& app, std::string_view assistant_node_id, const Json& event_in,
                           const JournalCompanion& companion) {
  emit_agent_event_with(app, run_deps_of(app), assistant_node_id, event_in, companion);
}

void emit_agent_event_with(const app::AppHandle& app, const RunDeps& deps, std::string_view assistant_node_id,
                           const Json& event_in, const JournalCompanion& companion) {
  Json event = event_in;
  tool_output::sanitize_tool_output_fields(event);
  AgentState* registry = deps.registry.get();
  if (deps.store) journal_and_record_activity(app, *deps.store, registry, assistant_node_id, event, &companion);
  send_and_wake(app, registry, assistant_node_id, std::move(event));
}

void emit_agent_events_with(const app::AppHandle& app, std::string_view assistant_node_id,
                            std::vector<EventToEmit> events, const JournalCompanion& burst_companion) {
  emit_agent_events_with(app, run_deps_of(app), assistant_node_id, std::move(events), burst_companion);
}

void emit_agent_events_with(const app::AppHandle& app, const RunDeps& deps, std::string_view assistant_node_id,
                            std::vector<EventToEmit> events, const JournalCompanion& burst_companion) {
  db::Store* store = deps.store.get();
  if (events.size() < 2 || !store) {
    for (const auto& e : events) emit_agent_event_with(app, deps, assistant_node_id, e.event, e.companion);
    return;
  }
  AgentState* registry = deps.registry.get();
  std::vector<EventFields> fields;
  std::vector<std::string> payloads;
  fields.reserve(events.size());
  payloads.reserve(events.size());
  // The events are this call's own: bounded in place rather than copied. Bounding is idempotent, so
  // an event that falls back to emission on its own below comes out the same.
  for (auto& e : events) {
    tool_output::sanitize_tool_output_fields(e.event);
    fields.push_back(fields_of(e.event));
    payloads.push_back(common::to_compact(e.event));
  }
  struct Batch {
    std::optional<db::AgentRunLedgerRow> row;
    std::vector<int64_t> seqs;
  };
  auto journalled = store->write_grouped([&](db::Tx& tx) -> Result<Batch> {
    Batch batch;
    batch.row = TRY(db::ledger::get_agent_run_ledger_by_assistant(tx, assistant_node_id));
    // The companions' rows and the journal's lie in tables of their own, so writing every
    // companion first leaves the file as writing them event by event would.
    if (!run_companion(tx, &burst_companion))
      for (const auto& e : events) run_companion(tx, &e.companion);
    if (!batch.row) return batch;
    std::vector<db::journal::JournalAppend> rows;
    rows.reserve(events.size());
    for (size_t i = 0; i < events.size(); ++i)
      rows.push_back({fields[i].type, fields[i].status, fields[i].phase, payloads[i]});
    const int64_t first = TRY(db::journal::append_agent_run_events(tx, batch.row->run_id, assistant_node_id, rows));
    for (size_t i = 0; i < rows.size(); ++i) batch.seqs.push_back(first + static_cast<int64_t>(i));
    return batch;
  });
  if (!journalled) {
    // The whole batch was undone: each event goes its own way, with the failure handling of one.
    for (const auto& e : events) emit_agent_event_with(app, deps, assistant_node_id, e.event, e.companion);
    return;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (journalled->row)
      stamp_and_record_activity(app, *store, registry, assistant_node_id, events[i].event, fields[i],
                                *journalled->row, journalled->seqs[i]);
    send_and_wake(app, registry, assistant_node_id, std::move(events[i].event));
  }
}

void apply_and_emit_agent_event(const app::AppHandle& app, std::string_view assistant_node_id, const Json& event) {
  apply_and_emit_agent_event(app, run_deps_of(app), assistant_node_id, event);
}

void apply_and_emit_agent_event(const app::AppHandle& app, const RunDeps& deps, std::string_view assistant_node_id,
                                const Json& event) {
  SharedRunState run;
  if (deps.registry) {
    if (auto found = deps.registry->run_state(assistant_node_id)) run = *found;
  }
  if (run) {
    // A poisoned run state (a thread failed inside it) is not folded into; the event still goes out.
    if (auto state = run->lock()) {
      if (!should_forward_tool_output_event(**state, event)) return;
      update_run_state_from_event(**state, event, app.clock().now_unix_millis());
    }
  }
  emit_agent_event(app, deps, assistant_node_id, event);
}

bool should_forward_tool_output_event(const AgentRunState& state, const Json& event) {
  if (event_type_of(event) != "tool_output_delta") return true;
  auto call_id = first_present_text(event, {"toolUseId", "tool_use_id", "id"});
  if (!call_id) return true;
  // Any tool use of the call with a truncated output refuses the delta. Items are looked at once:
  // the run state remembers the truncated calls among the items seen so far, and the fold adds
  // the calls its deltas truncate, so a long timeline costs nothing per delta.
  if (state.tool_truncation_scanned > state.timeline.size()) {  // the timeline was replaced
    state.truncated_tool_calls.clear();
    state.tool_truncation_scanned = 0;
  }
  for (size_t i = state.tool_truncation_scanned; i < state.timeline.size(); ++i) {
    const Json& item = state.timeline[i];
    if (event_type_of(item) != "tool_use") continue;
    auto id = db::tool_use_id_of(item);
    auto output = first_present_text(item, {"toolOutput"});
    if (id && output && output->find(tool_output::kMarker) != std::string_view::npos)
      state.truncated_tool_calls.emplace(*id);
  }
  state.tool_truncation_scanned = state.timeline.size();
  return !state.truncated_tool_calls.contains(std::string(*call_id));
}

}  // namespace agents
