/*
 * Keeps live runs and set-ups in two separately locked maps keyed by node, beside a write throttle
 * and a count of runs in flight. Lookups copy values or shared pointers out under the lock, so
 * callers can go on using them after the run is removed. Work left for a run's exit must be taken
 * before the run is removed, because removal discards it. Reads for an unknown node give zero,
 * null or empty results, while incrementing the steer count and session_auth_token fail instead.
 */
#include "agents/agent_state.h"

#include <limits>
#include <utility>

#include "common/saturating.h"

namespace agents {
namespace {

using common::saturating_sub;

// The pattern must contain {}: without it find returns npos and replace throws. Only the first {}
// is filled in.
std::string with_node(std::string_view pattern, std::string_view node_id) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, node_id);
  return out;
}

}  // namespace

bool ActivityPersistThrottle::admit(std::string_view node_id, int64_t t) {
  std::lock_guard lock(mutex_);
  auto it = persisted_at_.find(std::string(node_id));
  // A node without an entry is measured from 0, so t itself is the elapsed time. With an entry at
  // 100,000, a call at 159,999 gives 59,999 and is refused, and one at 160,000 is admitted. A
  // refused call leaves the entry alone, so frequent events cannot keep pushing the next write
  // back.
  int64_t elapsed = it == persisted_at_.end() ? t : saturating_sub(t, it->second);
  if (elapsed < kActivityPersistIntervalMillis) return false;
  persisted_at_[std::string(node_id)] = t;
  return true;
}

void ActivityPersistThrottle::forget(std::string_view node_id) {
  std::lock_guard lock(mutex_);
  persisted_at_.erase(std::string(node_id));
}

void RunsInFlight::begin() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void RunsInFlight::end() {
  std::lock_guard lock(mutex_);
  // An end without a matching begin leaves the count at 0 instead of wrapping it.
  if (count_ > 0) --count_;
  if (count_ == 0) idle_.notify_all();
}

size_t RunsInFlight::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool RunsInFlight::wait_idle_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns at once when the count is already 0; on timeout the result is the predicate's last
  // value.
  return idle_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

Result<uint64_t> AgentState::user_steer_epoch(std::string_view assistant_node_id) {
  auto runs = TRY(runs_.lock());
  auto it = runs->find(std::string(assistant_node_id));
  return it == runs->end() ? 0 : it->second.user_steer_epoch;
}

Result<uint64_t> AgentState::increment_user_steer_epoch(std::string_view assistant_node_id) {
  auto runs = TRY(runs_.lock());
  auto it = runs->find(std::string(assistant_node_id));
  if (it == runs->end()) return fail(with_node(kNoActiveSessionMessage, assistant_node_id));
  return ++it->second.user_steer_epoch;
}

Result<SharedRunState> AgentState::run_state(std::string_view assistant_node_id) {
  auto runs = TRY(runs_.lock());
  auto it = runs->find(std::string(assistant_node_id));
  return it == runs->end() ? nullptr : it->second.run_state;
}

Result<std::optional<uint32_t>> AgentState::session_pid(std::string_view assistant_node_id) {
  auto runs = TRY(runs_.lock());
  auto it = runs->find(std::string(assistant_node_id));
  if (it == runs->end()) return std::optional<uint32_t>();
  return std::optional<uint32_t>(it->second.pid);
}

Result<std::unordered_map<std::string, uint32_t>> AgentState::session_pids() {
  auto runs = TRY(runs_.lock());
  std::unordered_map<std::string, uint32_t> pids;
  for (const auto& [node, run] : *runs) pids.emplace(node, run.pid);
  return pids;
}

Result<ChildHandle> AgentState::control_channel(std::string_view assistant_node_id) {
  auto runs = TRY(runs_.lock());
  auto it = runs->find(std::string(assistant_node_id));
  return it == runs->end() ? nullptr : it->second.control_channel;
}

Result<ChildHandle> AgentState::child(std::string_view assistant_node_id, uint32_t pid) {
  auto runs = TRY(runs_.lock());
  auto it = runs->find(std::string(assistant_node_id));
  // The process id must match too, so a caller holding the id of an earlier child does not get the
  // handle of the one that replaced it.
  if (it == runs->end() || it->second.pid != pid) return ChildHandle();
  return it->second.child;
}

Status AgentState::register_live_run(std::string_view assistant_node_id, LiveRun run) {
  auto runs = TRY(runs_.lock());
  // try_emplace leaves an existing record untouched, so what must survive can be read from it
  // before it is overwritten below.
  auto [it, inserted] = runs->try_emplace(std::string(assistant_node_id));
  if (!inserted) {
    // The old count wins over whatever the new record carries: a node steered 3 times and
    // registered again with 0 stays at 3. Exit work is carried over only when the new run brings
    // none of its own.
    run.user_steer_epoch = it->second.user_steer_epoch;
    if (!run.after_exit) run.after_exit = std::move(it->second.after_exit);
  }
  it->second = std::move(run);
  return {};
}

Status AgentState::remove_live_run(std::string_view assistant_node_id, uint32_t /*pid*/) {
  // Declared before the lock because locals are destroyed in reverse order: the run's handles and
  // captured work are then torn down with the map unlocked.
  LiveRun removed;  // destroyed after the lock is released
  auto runs = TRY(runs_.lock());
  auto it = runs->find(std::string(assistant_node_id));
  if (it == runs->end()) return {};
  removed = std::move(it->second);
  runs->erase(it);
  return {};
}

Result<bool> AgentState::leave_for_exit(std::string_view assistant_node_id, std::function<void()> work) {
  auto runs = TRY(runs_.lock());
  auto it = runs->find(std::string(assistant_node_id));
  if (it == runs->end()) return false;
  // Holds one piece of work; a second call replaces the first.
  it->second.after_exit = std::move(work);
  return true;
}

Result<std::function<void()>> AgentState::take_work_left_for_exit(std::string_view assistant_node_id) {
  auto runs = TRY(runs_.lock());
  auto it = runs->find(std::string(assistant_node_id));
  if (it == runs->end()) return std::function<void()>();
  // Leaves the slot empty, so the same work cannot be taken and run twice.
  return std::exchange(it->second.after_exit, nullptr);
}

Result<std::optional<AgentState::SessionToken>> AgentState::session_token(std::string_view assistant_node_id) {
  SessionToken session;
  SharedRunState run_state;
  {
    auto runs = TRY(runs_.lock());
    auto it = runs->find(std::string(assistant_node_id));
    if (it == runs->end()) return std::optional<SessionToken>();
    session.token = it->second.auth_token;
    run_state = it->second.run_state;
  }
  // The run's own lock is taken only after the registry's is released, so the two are never nested
  // here. The shared pointer keeps the state alive if the run is removed in between; without a run
  // state, stopping stays false.
  if (run_state) session.stopping = TRY(run_state->lock())->cancel_requested;
  return std::optional<SessionToken>(std::move(session));
}

Result<SharedRunSetup> AgentState::begin_setup(std::string_view assistant_node_id) {
  auto setups = TRY(setups_.lock());
  // A second set-up for the same node replaces the first in the map, while earlier holders keep
  // their own object.
  auto setup = std::make_shared<RunSetup>();
  (*setups)[std::string(assistant_node_id)] = setup;
  return setup;
}

Result<SharedRunSetup> AgentState::setup(std::string_view assistant_node_id) {
  auto setups = TRY(setups_.lock());
  auto it = setups->find(std::string(assistant_node_id));
  return it == setups->end() ? nullptr : it->second;
}

Result<std::vector<std::string>> AgentState::setup_nodes() {
  auto setups = TRY(setups_.lock());
  std::vector<std::string> nodes;
  for (const auto& [node, _] : *setups) nodes.push_back(node);
  return nodes;
}

Status AgentState::end_setup(std::string_view assistant_node_id, const SharedRunSetup& setup) {
  auto setups = TRY(setups_.lock());
  auto it = setups->find(std::string(assistant_node_id));
  // Compares the pointer, not just the node: if set-up A was replaced by B, ending A leaves B
  // registered.
  if (it != setups->end() && it->second == setup) setups->erase(it);
  return {};
}

Result<std::string> session_auth_token(AgentState& state, std::string_view assistant_node_id) {
  auto session = TRY(state.session_token(assistant_node_id));
  if (!session) return fail(with_node(kNoActiveSessionMessage, assistant_node_id));
  if (session->stopping) return fail(with_node(kSessionStoppingMessage, assistant_node_id));
  return std::move(session->token);
}

}  // namespace agents
