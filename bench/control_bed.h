// Shared set-up of the launch and thread-control benchmarks: a real store holding workspace "w1"
// and thread "t1", a run start that only admits the run into the ledger, and a caller node kept
// live around a `sleep` child.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agents/agent_state.h"
#include "db/ledger/ledger.h"
#include "db/store.h"
#include "db/workspaces/threads.h"
#include "launch/launch_service.h"

extern char** environ;

namespace bench_control {

using Clock = std::chrono::steady_clock;

inline double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}
inline void must(Status s) {
  if (!s) throw std::runtime_error(s.error());
}

inline Status run_sql(db::Tx& tx, const std::string& sql) {
  auto stmt = TRY(tx.conn().prepare(sql));
  TRY(stmt.run());
  return {};
}

// Workspace "w1" ("one") of the user (none: NULL), bound to the repository when one is given.
inline Status insert_workspace(db::Tx& tx, std::optional<std::string> user_id, std::optional<std::string> repo_path) {
  auto stmt = TRY(tx.conn().prepare(
      "INSERT INTO local_workspaces (id, user_id, name, local_repo_path, connection_status, created_at, updated_at, "
      "local_updated_at, cloud_backup_enabled) VALUES ('w1', ?1, 'one', ?2, ?3, 'c', 'u', 1, 0)"));
  TRY(stmt.bind_all(user_id, repo_path, repo_path ? "connected" : "remote_unconnected"));
  TRY(stmt.run());
  return {};
}

// Active thread "t1" of workspace "w1".
inline Status create_thread(db::Tx& tx, std::optional<std::string> base_commit = std::nullopt) {
  db::ThreadSessionPayload thread;
  thread.id = "t1";
  thread.workspace_id = "w1";
  thread.status = "active";
  thread.base_commit_sha = std::move(base_commit);
  TRY(db::workspaces::local_first_create_thread_session(tx, "me", thread));
  return {};
}

// The run start of the benchmarks: admits the run into the ledger and answers "accepted".
inline Result<agent_launch::StartAgentRunResponse> admit_only(db::Store& store,
                                                             const agent_launch::StartAgentRunIntent& intent) {
  db::AgentRunLedgerUpsert run;
  run.run_id = intent.run_id;
  run.assistant_node_id = intent.assistant_node_id;
  run.workspace_id = intent.workspace_id;
  TRY(store.write([&](db::Tx& tx) { return db::ledger::admit_agent_run(tx, run, "{}"); }));
  return agent_launch::StartAgentRunResponse{intent.run_id, intent.assistant_node_id, "/wt", "quillbay/x", {},
                                            "accepted"};
}

// The node registered as a live run around a `sleep` child, which goes with this object.
class LiveCaller {
 public:
  LiveCaller(agents::AgentState& registry, const std::string& node) {
    const char* argv[] = {"sleep", "600", nullptr};
    if (::posix_spawnp(&child_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("cannot start sleep");
    agents::LiveRun run;
    run.pid = static_cast<uint32_t>(child_);
    run.auth_token = "token";
    must(registry.register_live_run(node, std::move(run)));
  }
  ~LiveCaller() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  LiveCaller(const LiveCaller&) = delete;
  LiveCaller& operator=(const LiveCaller&) = delete;

 private:
  pid_t child_ = 0;
};

}  // namespace bench_control
