#include "agents/agent_state.h"

#include <limits>

namespace agents {
namespace {

std::string with_node(std::string_view pattern, std::string_view node_id) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, node_id);
  return out;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

bool ActivityPersistThrottle::admit(std::string_view node_id, int64_t t) {
  std::lock_guard lock(mutex_);
  auto it = persisted_at_.find(std::string(node_id));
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
  if (count_ > 0) --count_;
  if (count_ == 0) idle_.notify_all();
}

size_t RunsInFlight::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool RunsInFlight::wait_idle_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

Result<uint64_t> AgentState::user_steer_epoch(std::string_view assistant_node_id) {
  auto epochs = TRY(user_steer_epochs.lock());
  auto it = epochs->find(std::string(assistant_node_id));
  return it == epochs->end() ? 0 : it->second;
}

Result<uint64_t> AgentState::increment_user_steer_epoch(std::string_view assistant_node_id) {
  auto epochs = TRY(user_steer_epochs.lock());
  return ++(*epochs)[std::string(assistant_node_id)];
}

Result<SharedRunState> AgentState::run_state(std::string_view assistant_node_id) {
  auto states = TRY(run_states.lock());
  auto it = states->find(std::string(assistant_node_id));
  return it == states->end() ? nullptr : it->second;
}

Result<std::optional<uint32_t>> AgentState::session_pid(std::string_view assistant_node_id) {
  auto map = TRY(sessions.lock());
  auto it = map->find(std::string(assistant_node_id));
  if (it == map->end()) return std::optional<uint32_t>();
  return std::optional<uint32_t>(it->second);
}

Status AgentState::register_live_run(std::string_view assistant_node_id, LiveRun run) {
  const std::string node(assistant_node_id);
  {
    auto map = TRY(children.lock());
    if (run.child) (*map)[run.pid] = run.child;
  }
  {
    auto map = TRY(sessions.lock());
    (*map)[node] = run.pid;
  }
  if (run.control_channel) {
    auto map = TRY(control_channels.lock());
    (*map)[node] = std::move(run.control_channel);
  }
  {
    auto map = TRY(session_auth_tokens.lock());
    (*map)[node] = std::move(run.auth_token);
  }
  if (run.run_state) {
    auto map = TRY(run_states.lock());
    (*map)[node] = std::move(run.run_state);
  }
  return {};
}

Status AgentState::remove_live_run(std::string_view assistant_node_id, uint32_t pid) {
  const std::string node(assistant_node_id);
  auto child_map = TRY(children.lock());
  auto session_map = TRY(sessions.lock());
  auto control_map = TRY(control_channels.lock());
  auto token_map = TRY(session_auth_tokens.lock());
  auto state_map = TRY(run_states.lock());
  auto epoch_map = TRY(user_steer_epochs.lock());
  child_map->erase(pid);
  session_map->erase(node);
  control_map->erase(node);
  token_map->erase(node);
  state_map->erase(node);
  epoch_map->erase(node);
  return {};
}

Result<std::string> session_auth_token(AgentState& state, std::string_view assistant_node_id) {
  std::string token;
  {
    auto tokens = TRY(state.session_auth_tokens.lock());
    auto it = tokens->find(std::string(assistant_node_id));
    if (it == tokens->end()) return fail(with_node(kNoActiveSessionMessage, assistant_node_id));
    token = it->second;
  }
  auto states = TRY(state.run_states.lock());
  auto it = states->find(std::string(assistant_node_id));
  if (it != states->end()) {
    auto run = TRY(it->second->lock());
    if (run->cancel_requested) return fail(with_node(kSessionStoppingMessage, assistant_node_id));
  }
  return token;
}

}  // namespace agents
