// The merge-review tests' world: a real git repository with a target and two sources branched
// from one base (and an orphan source), a real store, an application handle whose page events are
// recorded, the registry of running reviews, and children substituted through the adapter resolver
// (small sh programs written per test; the Codex adapter is always a stand-in, so nothing installs).
// Sandboxes and caches live in the test's temporary directory.
//
// History: base (a.txt, b.txt, gone.txt, empty.txt, nul.bin, wide.txt) -> target (a.txt line 1
// changed) on main; base -> source1 (a.txt line 3 changed, gone.txt deleted, added.txt added);
// base -> source2 (b.txt changed); orphan (no shared history).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/run_services.h"
#include "app/app_handle.h"
#include "common/json.h"
#include "db/store.h"
#include "db/telemetry/telemetry.h"
#include "log/logging.h"
#include "merge_review/records.h"
#include "merge_review/review_state.h"
#include "support/eventually.h"
#include "support/fake_programs.h"
#include "support/git_repo.h"
#include "support/log_fixture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace merge_review_test {

namespace fs = std::filesystem;
using common::Json;

// 7,000 three-byte characters: 21,000 bytes.
inline std::string wide_text() {
  std::string out;
  for (int i = 0; i < 7000; ++i) out += "\u20ac";
  return out;
}

// The repository alone (for tests that need no application).
class RepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_hermetic_git_env();
    setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "sandboxes").c_str(), 1);
    setenv("QUILLBAY_SHARED_CACHE_ROOT", (dir / "shared").c_str(), 1);
    repo.write("a.txt", "one\ntwo\nthree\n");
    repo.write("b.txt", "b\n");
    repo.write("gone.txt", "bye\n");
    repo.write("empty.txt", "");
    repo.write("nul.bin", std::string("a\0b", 3));
    repo.write("wide.txt", wide_text());
    base = repo.commit_all("base");
    repo.git({"checkout", "-q", "-b", "source1"});
    repo.write("a.txt", "one\ntwo\nTHREE\n");
    repo.remove("gone.txt");
    repo.write("added.txt", "new\n");
    source1 = repo.commit_all("source one");
    repo.git({"checkout", "-q", "-b", "source2", base});
    repo.write("b.txt", "B\n");
    source2 = repo.commit_all("source two");
    repo.git({"checkout", "-q", "--orphan", "orphan"});
    repo.write("o.txt", "o\n");
    orphan = repo.commit_all("orphan");
    repo.git({"checkout", "-q", "-f", "main"});
    repo.write("a.txt", "ONE\ntwo\nthree\n");
    target = repo.commit_all("target");
  }

  // `git worktree list --porcelain` lines naming a worktree.
  std::vector<std::string> worktrees() {
    std::vector<std::string> out;
    std::string listed = repo.git({"worktree", "list", "--porcelain"});
    size_t at = 0;
    while ((at = listed.find("worktree ", at)) != std::string::npos) {
      size_t end = listed.find('\n', at);
      out.push_back(listed.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9));
      at = end == std::string::npos ? listed.size() : end;
    }
    return out;
  }
  bool listed_worktree(const std::string& path) {
    for (const auto& w : worktrees())
      if (fs::weakly_canonical(w) == fs::weakly_canonical(path)) return true;
    return false;
  }

  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string base, target, source1, source2, orphan;
};

// The repository with an application around it.
class ReviewFixture : public RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    (void)log_test::fresh_log_dir();
    store = db::Store::open(dir / "data").value();
    app.manage(store);
    ASSERT_TRUE(logging::init_logging(app.log_context()));
    app.set_event_sink([this](std::string_view name, const Json& payload) {
      std::lock_guard lock(mutex);
      if (name == "integration:merge-review-event") events.push_back(payload);
      changed.notify_all();
    });
    app.manage(state);
    substitute("codex", "echo codex-stand-in", {"--codex-flag"});
    substitute("claude", "echo claude-stand-in");
    auto managed = std::make_shared<agents::RunServices>();
    auto defaults = agents::default_run_services().resolve_adapter;
    managed->resolve_adapter = [this, defaults](const app::AppHandle& a,
                                                std::string_view type) -> Result<agents::AdapterProgram> {
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lock(mutex);
        if (auto it = resolve_delays.find(std::string(type)); it != resolve_delays.end()) delay = it->second;
      }
      // Stands for an install of the managed runtime on a fresh data folder.
      std::this_thread::sleep_for(delay);
      std::lock_guard lock(mutex);
      if (auto it = adapters.find(std::string(type)); it != adapters.end()) return it->second;
      return defaults(a, type);
    };
    app.manage(std::move(managed));
  }

  void TearDown() override {
    // No review may outlive its test's directory.
    EXPECT_TRUE(state->in_flight.wait_idle_for(test_support::kPatience));
  }

  // Makes the resolver answer type with `sh -c body` (body sees its arguments as "$@").
  void substitute(const std::string& type, const std::string& body, std::vector<std::string> leading = {}) {
    auto program = test_support::write_script(dir / "bin", type + "-stand-in", body);
    std::lock_guard lock(mutex);
    adapters[type] = agents::AdapterProgram{program.string(), std::move(leading)};
  }
  void runner(const std::string& body) { substitute("merge-review-runner", body); }
  // The real runner script under this machine's node.
  bool use_real_runner() {
    auto node = test_support::find_on_path("node");
    if (!node) return false;
    std::lock_guard lock(mutex);
    adapters["merge-review-runner"] =
        agents::AdapterProgram{node->string(), {(fs::path(QB_SOURCE_DIR) / "scripts/merge-review-runner.cjs").string()}};
    return true;
  }

  merge_review::StartMergeReviewRequest review_request(std::vector<std::string> sources = {},
                                                       std::vector<std::string> files = {"a.txt", "b.txt"}) {
    merge_review::StartMergeReviewRequest request;
    request.repo_path = repo.path().string();
    request.target_commit = target;
    request.source_commits = sources.empty() ? std::vector<std::string>{source1, source2} : std::move(sources);
    for (auto& f : files) request.files.push_back({f, "conflicted"});
    request.agent_type = "claude";
    return request;
  }
  merge_review::SynthesizeMergeResolutionsRequest synthesis_request(std::vector<std::string> files = {"a.txt"}) {
    merge_review::SynthesizeMergeResolutionsRequest request;
    request.repo_path = repo.path().string();
    request.target_commit = target;
    request.source_commits = {source1};
    for (auto& f : files) request.files.push_back({f, "conflicted"});
    request.agent_type = "claude";
    return request;
  }

  // The events sent so far (for run id, when given).
  std::vector<Json> sent(const std::string& run_id = {}) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& e : events)
      if (run_id.empty() || e.value("runId", "") == run_id) out.push_back(e);
    return out;
  }
  // Waits until an event of that type has been sent for the run.
  bool wait_for_event(const std::string& run_id, const std::string& type,
                      std::chrono::milliseconds timeout = test_support::kPatience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
      for (const auto& e : events)
        if (e.value("runId", "") == run_id && e.contains("type") && e["type"] == type) return true;
      return false;
    });
  }

  std::optional<db::TelemetrySessionSnapshot> session(const std::string& id) {
    return store->read([&](db::ReadTx& tx) { return db::telemetry::get_session_snapshot(tx, id); }).value();
  }
  // The statuses of every session in the store, oldest first.
  std::vector<std::string> session_statuses() {
    return store
        ->read([](db::ReadTx& tx) -> Result<std::vector<std::string>> {
          auto stmt = TRY(tx.conn().prepare("SELECT status FROM session_status ORDER BY created_at"));
          std::vector<std::string> out;
          while (TRY(stmt.step())) out.push_back(TRY(stmt.required_text(0)));
          return out;
        })
        .value();
  }
  std::string backend_log() { return log_test::read_file(log_test::process_log_dir() / "backend.log"); }

  app::AppHandle app = test_support::make_test_app(dir / "app", 2);
  std::shared_ptr<db::Store> store;
  std::shared_ptr<merge_review::MergeReviewState> state = std::make_shared<merge_review::MergeReviewState>();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> events;
  std::map<std::string, agents::AdapterProgram> adapters;
  std::map<std::string, std::chrono::milliseconds> resolve_delays;  // how long resolving a type takes
};

}  // namespace merge_review_test
