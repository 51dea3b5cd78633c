// Repairing runs after a restart: the pure pieces (execution data, provider arguments, thread id),
// journal recovery of seeded ledger and journal rows, start-up resume with fixture adapters that
// print their arguments, and the orphaned process group of a previous instance.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "agents/recovery.h"
#include "common/str_cat.h"
#include "db/journal/journal.h"
#include "db/nodes/nodes.h"
#include "db/reconcile/reconcile.h"
#include "run_control_fixture.h"
#include "process/process_table.h"
#include "support/interrupted_run.h"
#include "support/process_probe.h"

namespace {

using common::Json;

db::AgentRunJournalEvent journal_event(Json payload) {
  db::AgentRunJournalEvent event;
  event.payload = payload.dump();
  return event;
}

TEST(AgentRecoveryPieces, ExecutionDataAndItsRecoveryFields) {
  struct Case {
    const char* name;
    std::optional<std::string> payload;
    Json expected;
  };
  const Case cases[] = {
      {"missing payload", std::nullopt, Json{{"workspace_id", "ws"}, {"parentId", "U"}}},
      {"not JSON", "{oops", Json{{"workspace_id", "ws"}, {"parentId", "U"}}},
      {"no object", R"({"execution_data":[1]})", Json{{"workspace_id", "ws"}, {"parentId", "U"}}},
      {"other spellings kept", R"({"execution_data":{"workspaceId":"w0","parent_id":"p0"}})",
       Json{{"workspaceId", "w0"}, {"parent_id", "p0"}}},
  };
  for (const auto& c : cases) {
    Json data = agents::execution_data_from_local_payload(c.payload);
    agents::ensure_context_recovery_fields(data, std::string("ws"), std::string("U"));
    EXPECT_EQ(data, c.expected) << c.name;
  }
  Json blank = Json::array();
  agents::ensure_context_recovery_fields(blank, std::string("  "), std::nullopt);
  EXPECT_EQ(blank, Json::object());
}

TEST(AgentRecoveryPieces, ThreadIdAndResumeArguments) {
  const std::vector<db::AgentRunJournalEvent> events = {
      journal_event({{"provider_thread_id", "old"}, {"meta", {{"provider_model", "m-old"}}}}),
      journal_event({{"session_id", "newer"}, {"reasoning_effort", "high"}}),
      journal_event({{"type", "stdout"}}),
  };
  const Json data{{"meta", {{"llmModel", "m-meta"}, {"provider_thread_id", "from-meta"}}}};
  EXPECT_EQ(agents::provider_thread_id_for_resume(events, data), "newer");
  EXPECT_EQ(agents::provider_thread_id_for_resume({journal_event({{"provider_thread_id", "p"}, {"session_id", "s"}})},
                                                  data),
            "p");
  EXPECT_EQ(agents::provider_thread_id_for_resume({}, data), "from-meta");
  EXPECT_EQ(agents::provider_thread_id_for_resume({}, Json::object()), std::nullopt);

  using Args = std::vector<std::string>;
  const Args tail = {"--provider-thread-strategy", "resume", "--provider-thread-id", "t", "--node-id", "A",
                     "Continue the interrupted run."};
  auto with = [&](Args head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  EXPECT_EQ(agents::resume_arguments("claude", events, data, "t", "A"),
            with({"--model", "m-old", "--effort", "high"}));
  EXPECT_EQ(agents::resume_arguments("codex", {}, data, "t", "A"), with({"--model", "m-meta"}));
  EXPECT_EQ(agents::resume_arguments("opencode", {journal_event({{"permission_mode", "full-access"},
                                                                 {"reasoning_effort", "low"}})},
                                     Json::object(), "t", "A"),
            with({"--reasoning-effort", "low", "--permission-mode", "full-access"}));
  EXPECT_EQ(agents::resume_arguments("codex", {}, Json::object(), "t", "A"), tail);
}

class AgentRecovery : public run_control_test::RunControlFixture {
 protected:
  // A ledger row left "running" by an earlier process for the user message "U", its worktree
  // holding an uncommitted file: a real agent worktree on its branch (what clean-up accepts), or a
  // plain folder.
  void seed_run(const std::string& node, const std::string& agent_type, const std::vector<Json>& journal,
                std::optional<int64_t> pid = std::nullopt, bool real_worktree = false,
                std::optional<std::string> user_node = "U") {
    add_agent_node(node);
    std::filesystem::path worktree = dir / ("wt-" + node);
    if (real_worktree) {
      auto created = test_support::agent_worktree_with_uncommitted_file(repo.path(), node, base);
      ASSERT_TRUE(created) << created.error();
      worktree = *created;
    } else {
      std::filesystem::create_directories(worktree);
      std::ofstream(worktree / "notes.txt") << "uncommitted\n";
    }
    db::AgentRunLedgerUpsert row =
        test_support::running_ledger_row(node, user_node, repo.path(), worktree, base, agent_type);
    row.login_profile_id = agent_type + "-1";
    row.pid = pid;
    ASSERT_TRUE(store->write([&](db::Tx& tx) { return db::ledger::upsert_agent_run_ledger(tx, row); }));
    for (const auto& event : journal)
      ASSERT_TRUE(db::journal::append_agent_run_event(*store, row.run_id, node, event.value("type", ""), std::nullopt,
                                                      std::nullopt, event.dump()));
  }
  void profiles() {
    services.ensure_profile_ready = [](const app::AppHandle&, db::Store&, std::string_view id) {
      db::LoginProfile profile;
      profile.id = std::string(id);
      profile.provider = std::string(id).substr(0, std::string(id).find('-'));
      return Result<db::LoginProfile>(profile);
    };
    services.resolve_credentials = [](const app::AppHandle&, db::Store&, std::string_view id,
                                      const std::filesystem::path&) {
      agents::RunCredentials credentials;
      credentials.provider = std::string(id).substr(0, std::string(id).find('-'));
      credentials.auth_type = credentials.provider == "opencode" ? "opencode_auth" : "api_key";
      return Result<agents::RunCredentials>(credentials);
    };
  }
  // Makes agent type `type` print its arguments, one a line, into {dir}/argv-{type}.
  void argv_printer(const std::string& type) {
    adapter(type, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (dir / ("argv-" + type)).string());
  }
  // An instance mark tied to this test's data folder (the store's), as set-up ties its own.
  std::string of_this_folder(const std::string& instance) {
    return process_table::mark_with_data_folder(instance, process_table::data_folder_identity(dir / "data").value());
  }
  Result<uint64_t> stop_orphans() { return agents::stop_orphaned_run_process_groups(agents::run_deps_of(app), dir / "data"); }
  std::vector<std::string> printed_args(const std::string& type) {
    std::vector<std::string> lines;
    std::ifstream in(dir / ("argv-" + type));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(AgentRecovery, FinalisesARunWhoseJournalEndedAndLeavesLiveOnesAlone) {
  const std::vector<Json> ended = {
      {{"type", "message"}, {"content", "done"}},
      {{"type", "provider_stop"}, {"provider_status", "completed"}, {"final_content", "done"}},
  };
  seed_run("A", "codex", ended, std::nullopt, true);
  seed_run("L", "codex", ended, std::nullopt, true);
  seed_run("N", "codex", {{{"type", "stop"}, {"status", "failed"}}, {{"type", "provider_thread"}}}, std::nullopt, true);
  // A ledger row without its user node: the assistant node's parent in the graph names it.
  seed_run("G", "codex", ended, std::nullopt, true, std::nullopt);
  ASSERT_TRUE(store->write([](db::Tx& tx) -> Status {
    auto update = TRY(tx.conn().prepare("UPDATE local_nodes SET parent_id = 'U' WHERE id = 'G'"));
    TRY(update.run());
    return {};
  }));
  const std::string worktree_a = ledger("A")->worktree_path.value();
  ASSERT_TRUE(registry->register_live_run("L", agents::LiveRun{}));  // a live child in this process

  auto recovered = agents::recover_terminal_agent_runs_from_journal(app, agents::run_deps_of(app));
  ASSERT_TRUE(registry->remove_live_run("L", 0));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(*recovered, 3u);
  EXPECT_EQ(ledger("L")->status, "running");
  EXPECT_EQ(ledger("N")->status, "failed");  // a "status" without "provider_status" also ends a journal
  EXPECT_EQ(ledger("G")->status, "completed");

  // The worktree's uncommitted file is committed on the run's base, the run acknowledged and its
  // worktree removed.
  auto a = ledger("A").value();
  EXPECT_EQ(a.status, "completed");
  ASSERT_TRUE(a.output_commit_sha);
  EXPECT_TRUE(a.cleanup_completed);
  EXPECT_FALSE(std::filesystem::exists(worktree_a));
  EXPECT_EQ(repo.try_git({"show", *a.output_commit_sha + ":notes.txt"}).out, "uncommitted\n");
  EXPECT_EQ(repo.rev(*a.output_commit_sha + "^"), base);
  const Json node = common::parse_json(
      store->read([](db::ReadTx& tx) { return db::nodes::get_local_node_payload(tx, "A"); }).value().value()).value();
  EXPECT_EQ(node["status"], "completed");
  EXPECT_EQ(node["content"], "done");
  EXPECT_EQ(node["parentId"], "U");
  EXPECT_EQ(node["output_commit_sha"], *a.output_commit_sha);
  const auto events = events_for("A");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "finalize_ack");
  EXPECT_EQ(events.back()["status"], "completed");
  EXPECT_EQ(events.back()["output_commit_sha"], *a.output_commit_sha);
  EXPECT_EQ(events.back()["commit_created"], true);
  EXPECT_NE(backend_log().find("[AGENT_RECOVERY] event=terminal_journal_replay.recovered node_id=A run_id=run-A "
                               "err=local-only finalization"),
            std::string::npos);

  // The skipped run stays a candidate: once its child is gone the next pass finishes it, and then
  // nothing is left.
  EXPECT_EQ(agents::recover_terminal_agent_runs_from_journal(app, agents::run_deps_of(app)).value(), 1u);
  EXPECT_EQ(ledger("L")->status, "completed");
  EXPECT_EQ(agents::recover_terminal_agent_runs_from_journal(app, agents::run_deps_of(app)).value(), 0u);
}

TEST_F(AgentRecovery, AFailedFinalisationParksTheRunAndKeepsItsWorktree) {
  // Neither the ledger nor the graph knows the run's user message: the final node cannot be synced.
  seed_run("F", "codex",
           {{{"type", "provider_stop"}, {"provider_status", "completed"}, {"final_content", "done"}}},
           std::nullopt, true, std::nullopt);
  const std::string worktree = ledger("F")->worktree_path.value();

  EXPECT_EQ(agents::recover_terminal_agent_runs_from_journal(app, agents::run_deps_of(app)).value(), 0u);
  auto row = ledger("F").value();
  EXPECT_EQ(row.status, "needs_user_action");
  EXPECT_EQ(row.needs_user_action_reason,
            "Recovered terminal journal, but native finalization failed; cleanup is blocked.");
  EXPECT_EQ(row.failure_reason, "Missing local parent user node for F");
  EXPECT_FALSE(row.cleanup_completed);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(worktree) / "notes.txt"));
  for (const auto& type : types_for("F")) EXPECT_NE(type, "finalize_ack");
  EXPECT_NE(backend_log().find("[AGENT_RECOVERY] event=terminal_journal_replay.failed node_id=F run_id=run-F "
                               "err=Missing local parent user node for F"),
            std::string::npos);
  // Parked, it is no longer a candidate.
  EXPECT_EQ(agents::recover_terminal_agent_runs_from_journal(app, agents::run_deps_of(app)).value(), 0u);
}

TEST_F(AgentRecovery, ResumesOnTheProviderThreadWithTheRecordedArguments) {
  profiles();
  argv_printer("codex");
  argv_printer("claude");
  seed_run("A", "codex", {{{"type", "provider_thread"}, {"provider_thread_id", "th-a"}, {"provider_model", "gpt-x"}}},
           std::nullopt, true);
  seed_run("C", "claude", {{{"type", "provider_meta"}, {"session_id", "th-c"}, {"reasoning_effort", "high"}}},
           std::nullopt, true);
  seed_run("Z", "codex", {{{"type", "message"}, {"content", "no thread"}}});

  auto resumed = agents::resume_interrupted_agent_runs_on_startup(app, agents::run_deps_of(app));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(*resumed, 2u);
  ASSERT_TRUE(registry->runs_in_flight.wait_idle_for(kRunsEndWithin));

  EXPECT_EQ(printed_args("codex"),
            (std::vector<std::string>{"--model", "gpt-x", "--provider-thread-strategy", "resume",
                                      "--provider-thread-id", "th-a", "--node-id", "A",
                                      "Continue the interrupted run."}));
  EXPECT_EQ(printed_args("claude"),
            (std::vector<std::string>{"--effort", "high", "--provider-thread-strategy", "resume",
                                      "--provider-thread-id", "th-c", "--node-id", "C",
                                      "Continue the interrupted run."}));
  auto events = journal("run-A");
  ASSERT_GE(events.size(), 2u);
  const Json resume = common::parse_json(events[1].payload).value();
  EXPECT_EQ(resume, (Json{{"node_id", "A"},
                          {"phase", "resuming_provider_thread"},
                          {"provider_thread_id", "th-a"},
                          {"resume_prompt", "Continue the interrupted run."},
                          {"run_id", "run-A"},
                          {"status", "running"},
                          {"type", "agent:lifecycle"}}));
  EXPECT_EQ(events[1].seq, 2);
  // Without a provider thread nothing changes.
  EXPECT_EQ(ledger("Z")->status, "running");
  EXPECT_EQ(journal("run-Z").size(), 1u);
}

TEST_F(AgentRecovery, AFailedResumeParksTheRunForTheNextStart) {
  profiles();
  seed_run("A", "opencode", {{{"type", "provider_thread"}, {"provider_thread_id", "th-a"}}});
  services.resolve_adapter = [](const app::AppHandle&, std::string_view) -> Result<agents::AdapterProgram> {
    return std::unexpected(std::string("adapter missing"));
  };
  EXPECT_EQ(agents::resume_interrupted_agent_runs_on_startup(app, agents::run_deps_of(app)).value(), 0u);
  auto row = ledger("A");
  EXPECT_EQ(row->status, "needs_user_action");
  EXPECT_EQ(row->needs_user_action_reason,
            "App restarted before this run reached a terminal state, and automatic provider-thread resume failed.");
  EXPECT_NE(backend_log().find("[AGENT_RECOVERY] event=startup_provider_resume.failed node_id=A"), std::string::npos);
  // Parked with that reason it is a candidate again.
  auto candidates = store->read(db::reconcile::list_startup_resume_candidates).value();
  ASSERT_EQ(candidates.size(), 1u);
}

// A process group of its own in cwd that ignores SIGTERM, carrying an instance mark and, when given,
// a run's id; returned once it has exec'd into that environment.
pid_t start_marked_group(const std::filesystem::path& cwd, const std::string& marker,
                         const std::optional<std::string>& run_id) {
  const std::string instance = std::string(process_table::kInstanceVariable) + "=" + marker;
  const std::string run = std::string(process_table::kRunIdVariable) + "=" + run_id.value_or("");
  char* const env[] = {const_cast<char*>(instance.c_str()), run_id ? const_cast<char*>(run.c_str()) : nullptr,
                       nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(cwd.c_str()) != 0) _exit(1);
    execle("/bin/sh", "sh", "-c", "trap '' TERM; while :; do sleep 1; done", static_cast<char*>(nullptr), env);
    _exit(1);
  }
  if (pid <= 0) return pid;
  setpgid(pid, pid);
  for (int i = 0; i < 3000 && process_table::environment_value(pid, process_table::kInstanceVariable) != marker; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

// Whether the process was ended by SIGKILL, waiting for it up to a minute; one still running then
// is ended here and counts as not stopped.
bool ended_by_kill(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 6000; ++i) {
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (reaped < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

bool still_running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

void end_group(pid_t pid) {
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A killed harness left run A's adapter working in A's worktree, a git of its own (no run id) in
// B's, and a process of run C, which had finished and been cleaned up; a git of it working
// elsewhere is left alone like any process outside the runs' worktrees, and so is what carries run
// A's id with the mark of another data folder's instance, or with a mark naming no data folder.
// (Each test here has node names of its own: what carries a dead mark and a run's id is stopped
// wherever it works, and tests run side by side.)
TEST_F(AgentRecovery, StopsTheOrphanedGroupOfAPreviousInstanceInItsWorktree) {
  seed_run("orphanA", "codex", {}, std::nullopt, true);
  seed_run("orphanB", "codex", {}, std::nullopt, true);
  seed_run("orphanC", "codex", {}, std::nullopt, true);
  ASSERT_TRUE(store->write([](db::Tx& tx) -> Status {
    TRY(db::ledger::mark_agent_run_finalized(tx, "orphanC", db::RunStatus::completed, false, std::nullopt));
    return db::ledger::mark_agent_run_cleanup_completed(tx, "orphanC");
  }));
  const std::string gone = of_this_folder("999999999.1");
  const std::string other_folder = process_table::mark_with_data_folder(
      "999999999.1", process_table::data_folder_identity(dir.path()).value());
  const pid_t orphan = start_marked_group(ledger("orphanA")->worktree_path.value(), gone, "run-orphanA");
  const pid_t git = start_marked_group(ledger("orphanB")->worktree_path.value(), gone, std::nullopt);
  const pid_t of_finished_run = start_marked_group(dir.path(), gone, "run-orphanC");
  const pid_t stranger = start_marked_group(dir.path(), gone, std::nullopt);
  const pid_t of_other_folder = start_marked_group(dir.path(), other_folder, "run-orphanA");
  const pid_t of_no_folder = start_marked_group(dir.path(), "999999999.1", "run-orphanA");
  for (pid_t pid : {orphan, git, of_finished_run, stranger, of_other_folder, of_no_folder}) ASSERT_GT(pid, 0);

  auto stopped = stop_orphans();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, 3u);
  EXPECT_TRUE(ended_by_kill(orphan));
  EXPECT_TRUE(ended_by_kill(git));
  EXPECT_TRUE(ended_by_kill(of_finished_run));
  for (pid_t spared : {stranger, of_other_folder, of_no_folder}) {
    EXPECT_TRUE(still_running(spared));
    end_group(spared);
  }
  EXPECT_NE(backend_log().find(common::cat("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=orphanA pid=", orphan)),
            std::string::npos);
  EXPECT_NE(backend_log().find(common::cat("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=orphanB pid=", git)),
            std::string::npos);
  EXPECT_NE(backend_log().find(common::cat("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=orphanC pid=",
                                           of_finished_run)),
            std::string::npos);
}

// A process whose mark names no data folder (left by an earlier version, perhaps for another
// folder) is stopped only while it works in the worktree of an unfinished run, with that run's id
// or none: in run A's worktree without a run id or with A's, not with B's id there, not with A's
// id elsewhere, and not in the worktree of run C, which is finished and cleaned up.
TEST_F(AgentRecovery, StopsWhatAnEarlierVersionLeftOnlyInAnUnfinishedRunsWorktree) {
  seed_run("earlierA", "codex", {}, std::nullopt, true);
  seed_run("earlierB", "codex", {}, std::nullopt, true);
  seed_run("earlierC", "codex", {}, std::nullopt, true);
  ASSERT_TRUE(store->write([](db::Tx& tx) -> Status {
    TRY(db::ledger::mark_agent_run_finalized(tx, "earlierC", db::RunStatus::completed, false, std::nullopt));
    return db::ledger::mark_agent_run_cleanup_completed(tx, "earlierC");
  }));
  const std::string earlier = "999999999.1";
  const std::string worktree_a = ledger("earlierA")->worktree_path.value();
  const pid_t git = start_marked_group(worktree_a, earlier, std::nullopt);
  const pid_t adapter = start_marked_group(worktree_a, earlier, "run-earlierA");
  const pid_t of_other_run = start_marked_group(worktree_a, earlier, "run-earlierB");
  const pid_t elsewhere = start_marked_group(dir.path(), earlier, "run-earlierA");
  const pid_t of_finished_run = start_marked_group(ledger("earlierC")->worktree_path.value(), earlier, std::nullopt);
  for (pid_t pid : {git, adapter, of_other_run, elsewhere, of_finished_run}) ASSERT_GT(pid, 0);

  auto stopped = stop_orphans();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, 2u);
  EXPECT_TRUE(ended_by_kill(git));
  EXPECT_TRUE(ended_by_kill(adapter));
  for (pid_t spared : {of_other_run, elsewhere, of_finished_run}) {
    EXPECT_TRUE(still_running(spared));
    end_group(spared);
  }
}

// After the crash the repository was renamed away, and what sits at its path now is nothing, a new
// repository made there (which has no entry for the runs' worktrees), or a link to another
// repository (whose worktrees lie under another key): what the crashed instance of this data folder
// left is stopped all the same, by run id wherever it works (the finished run C's too) and without
// one in the worktree of unfinished run B, which the managed layout places; a run whose worktree
// path is not its node's ("/") still disowns its processes, and what an earlier version left is not
// stopped without the run's own repository to check.
TEST_F(AgentRecovery, StopsTheLeftoversOfItsOwnFolderWhateverNowSitsAtTheRepositorysPath) {
  const std::filesystem::path renamed = dir / "repo-renamed", elsewhere = dir / "repo-elsewhere";
  test_support::GitRepo another(elsewhere);
  another.write("README.md", "another\n");
  another.commit_all("another repository");
  const std::vector<std::pair<std::string, std::function<void()>>> at_the_path = {
      {"nothing", [] {}},
      {"a new repository",
       [&] {
         test_support::GitRepo made_anew(repo.path());
         made_anew.write("README.md", "new\n");
         made_anew.commit_all("a new repository");
       }},
      {"a link to another repository", [&] { std::filesystem::create_directory_symlink(elsewhere, repo.path()); }},
  };
  for (size_t i = 0; i < at_the_path.size(); ++i) {
    SCOPED_TRACE(at_the_path[i].first);
    // Each case's runs have names of their own, made while the repository is at its path.
    const std::string a = "renamedA" + std::to_string(i), b = "renamedB" + std::to_string(i),
                      c = "renamedC" + std::to_string(i), d = "renamedD" + std::to_string(i);
    if (i > 0) {
      std::filesystem::remove_all(repo.path());
      std::filesystem::rename(renamed, repo.path());
    }
    seed_run(a, "codex", {}, std::nullopt, true);
    seed_run(b, "codex", {}, std::nullopt, true);
    seed_run(c, "codex", {}, std::nullopt, true);
    db::AgentRunLedgerUpsert elsewhere_row = test_support::running_ledger_row(d, "U", repo.path(), "/", base, "codex");
    ASSERT_TRUE(store->write([&](db::Tx& tx) -> Status {
      TRY(db::ledger::upsert_agent_run_ledger(tx, elsewhere_row));
      TRY(db::ledger::mark_agent_run_finalized(tx, c, db::RunStatus::completed, false, std::nullopt));
      return db::ledger::mark_agent_run_cleanup_completed(tx, c);
    }));
    std::filesystem::rename(repo.path(), renamed);
    at_the_path[i].second();
    const std::string gone = of_this_folder("999999999.1");
    const std::string worktree_b = ledger(b)->worktree_path.value();
    const pid_t adapter = start_marked_group("/", gone, "run-" + a);
    const pid_t git = start_marked_group(worktree_b, gone, std::nullopt);
    const pid_t of_finished_run = start_marked_group(dir.path(), gone, "run-" + c);
    const pid_t named_by_root = start_marked_group("/", gone, "run-" + d);
    const pid_t of_earlier_version = start_marked_group(worktree_b, "999999999.1", std::nullopt);
    for (pid_t pid : {adapter, git, of_finished_run, named_by_root, of_earlier_version}) ASSERT_GT(pid, 0);

    auto stopped = stop_orphans();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, 3u);
    EXPECT_TRUE(ended_by_kill(adapter));
    EXPECT_TRUE(ended_by_kill(git));
    EXPECT_TRUE(ended_by_kill(of_finished_run));
    for (pid_t spared : {named_by_root, of_earlier_version}) {
      EXPECT_TRUE(still_running(spared));
      end_group(spared);
    }
    EXPECT_NE(backend_log().find(common::cat("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=", b,
                                             " pid=", git)),
              std::string::npos);
  }
}

using OrphanStopOutsideWorktree = AgentRecovery;

// A process carrying a gone instance's mark and a run's id is that run's wherever it works: run A's
// in the data folder's parent and run B's in "/" are stopped; one naming a run the ledger does not
// hold, or a run whose worktree path is not its node's agent worktree ("/"), is left alone.
TEST_F(OrphanStopOutsideWorktree, AProcessWithARunsIdIsStoppedWhereverItWorks) {
  seed_run("outsideA", "codex", {}, std::nullopt, true);
  seed_run("outsideB", "codex", {}, std::nullopt, true);
  db::AgentRunLedgerUpsert elsewhere =
      test_support::running_ledger_row("outsideD", "U", repo.path(), "/", base, "codex");
  ASSERT_TRUE(store->write([&](db::Tx& tx) { return db::ledger::upsert_agent_run_ledger(tx, elsewhere); }));
  const std::string gone = of_this_folder("999999999.1");
  const pid_t a = start_marked_group(dir.path(), gone, "run-outsideA");
  const pid_t b = start_marked_group("/", gone, "run-outsideB");
  const pid_t unknown = start_marked_group("/", gone, "run-outsideZ");
  const pid_t named_by_root = start_marked_group("/", gone, "run-outsideD");
  for (pid_t pid : {a, b, unknown, named_by_root}) ASSERT_GT(pid, 0);

  auto stopped = stop_orphans();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, 2u);
  EXPECT_TRUE(ended_by_kill(a));
  EXPECT_TRUE(ended_by_kill(b));
  EXPECT_TRUE(still_running(unknown));
  EXPECT_TRUE(still_running(named_by_root));
  end_group(unknown);
  end_group(named_by_root);
  EXPECT_NE(backend_log().find(common::cat("[AGENT_RECOVERY] event=orphan_process_group_stopped node_id=outsideB pid=", b)),
            std::string::npos);
}

using InstanceMark = AgentRecovery;

// The instance a mark names is judged by pid and start time: a mark naming a live process with
// another start time (a reused pid; ".0" as the mark once read) is a gone instance, whose orphans
// are stopped; one naming it with its true start time is a live instance, whose processes are spared.
TEST_F(InstanceMark, AMarkWithALivePidAndAnotherStartTimeNamesAGoneInstance) {
  seed_run("markA", "codex", {}, std::nullopt, true);
  seed_run("markB", "codex", {}, std::nullopt, true);
  const pid_t live = start_marked_group(dir.path(), "1.1", std::nullopt);
  ASSERT_GT(live, 0);
  const std::string true_mark = of_this_folder(common::cat(live, ".", test_support::start_time_in_stat(live)));
  const pid_t of_reused_pid =
      start_marked_group(ledger("markA")->worktree_path.value(), of_this_folder(common::cat(live, ".0")), "run-markA");
  const pid_t of_live_instance = start_marked_group(ledger("markB")->worktree_path.value(), true_mark, "run-markB");
  ASSERT_GT(of_reused_pid, 0);
  ASSERT_GT(of_live_instance, 0);

  auto stopped = stop_orphans();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, 1u);
  EXPECT_TRUE(ended_by_kill(of_reused_pid));
  EXPECT_TRUE(still_running(of_live_instance));
  end_group(of_live_instance);
  end_group(live);
}

}  // namespace
