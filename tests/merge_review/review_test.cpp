// A review from its start to its end: the checks before anything is made, the session and log
// lines, the runner's output as stored entries and page events, the end of the runner (completed,
// failed, and what it left running), stops, and the stop of every review on the way out. Runners
// are fixture programs substituted through the adapter resolver.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "common/ids.h"
#include "merge_review/review.h"
#include "merge_review/review_fixture.h"
#include "merge_review/run_log.h"
#include "process/child_groups.h"
#include "support/fake_programs.h"
#include "support/process_probe.h"

namespace {

using namespace merge_review;
using merge_review_test::ReviewFixture;
namespace fs = std::filesystem;
using common::Json;

// Runs whole merge reviews in process against a real repository and store, then checks one run
// from several sides: page events, stored entries and status, the backend log, the worktree and
// the runner's process group. A test installs a shell script as the runner and calls start, which
// returns the run id while that script may still be working. Final state is therefore read once
// the in-flight count is idle, or after a stop has returned. MergeReviewStop reuses these helpers
// with a runner that stays alive until its group is ended.
class MergeReviewLifecycle : public ReviewFixture {
 protected:
  // A runner printing these lines on standard output and standard error, then exiting with code.
  void runner_printing(const std::string& out, const std::string& err, int code, const std::string& before_exit = "") {
    // Both texts go through files and cat instead of being quoted into the script, so carriage
    // returns, invalid UTF-8 and a line of several mebibytes reach the pipe byte for byte.
    log_test::write_file(dir / "runner-out", out);
    log_test::write_file(dir / "runner-err", err);
    runner("cat '" + (dir / "runner-out").string() + "'\ncat '" + (dir / "runner-err").string() + "' >&2\n" +
           before_exit + "\nexit " + std::to_string(code));
  }
  // Returns the run id, or an empty string when the start failed. A fatal gtest assertion cannot
  // be used in a function that returns a value, hence the EXPECT; a caller that needs the run must
  // check the id.
  std::string start(StartMergeReviewRequest request) {
    auto started = start_merge_review_blocking(app, agents::run_deps_of(app), state, std::move(request));
    EXPECT_TRUE(started) << started.error();
    return started ? started->run_id : std::string();
  }
  std::vector<std::pair<std::string, std::string>> entries(const std::string& run_id) {
    std::vector<std::pair<std::string, std::string>> out;
    if (auto s = session(run_id))
      for (const auto& e : s->events) out.emplace_back(e.event_type, e.data);
    return out;
  }
  std::vector<Json> of_type(const std::string& run_id, const std::string& type) {
    std::vector<Json> out;
    for (const auto& e : sent(run_id))
      if (e.contains("type") && e["type"] == type) out.push_back(e);
    return out;
  }
};

TEST_F(MergeReviewLifecycle, ARunnerThatFailsIsStreamedRecordedAndCleanedUp) {
  runner_printing("{\"type\":\"issue\",\"id\":\"i1\"}\nhello\n", "warn\n", 3);
  const std::string run_id = start(review_request());
  ASSERT_TRUE(common::is_uuid_text(run_id));
  // The start has replied, but the runner may still be printing. Waiting lets its output drain and
  // the session, log and worktree settle before they are read.
  ASSERT_TRUE(state->in_flight.wait_idle_for(test_support::kPatience));

  const auto events = sent(run_id);
  // One issue, a timeline event for each of the two plain lines, and the closing status: 1 + 2 +
  // 1.
  ASSERT_EQ(events.size(), 4u) << Json(events).dump();
  const Json issue = of_type(run_id, "issue").at(0);
  EXPECT_EQ(common::to_compact(issue), "{\"id\":\"i1\",\"runId\":\"" + run_id + "\",\"type\":\"issue\"}");
  auto timeline = of_type(run_id, "timeline");
  ASSERT_EQ(timeline.size(), 2u);
  // Keyed by message because standard output and standard error are separate pipes, so the order
  // of "hello" and "warn" is not settled.
  std::map<std::string, std::string> levels;
  for (const auto& t : timeline) {
    levels[t["event"]["message"]] = t["event"]["level"];
    EXPECT_TRUE(t["event"]["timestamp"].is_number_unsigned());
  }
  EXPECT_EQ(levels, (std::map<std::string, std::string>{{"hello", "info"}, {"warn", "warning"}}));
  EXPECT_EQ(common::to_compact(events.back()), "{\"message\":\"Merge review exited with code 3\",\"runId\":\"" + run_id +
                                                   "\",\"status\":\"failed\",\"type\":\"status\"}");

  auto stored = entries(run_id);
  // An entry's type is "merge_review:" plus the event's own type, or the stream's name for plain
  // text. The map keeps the first entry of a type, enough here since the runner prints one line of
  // each kind.
  std::map<std::string, std::string> by_type(stored.begin(), stored.end());
  EXPECT_EQ(by_type["merge_review:issue"], common::to_compact(issue));
  EXPECT_EQ(by_type["merge_review:stdout"], "hello");
  EXPECT_EQ(by_type["merge_review:stderr"], "warn");
  auto s = session(run_id).value();
  EXPECT_EQ(s.status, "failed");
  EXPECT_TRUE(s.completed_at);
  EXPECT_EQ(s.repo_path, repo.path().string());
  const fs::path worktree = s.worktree_path.value();
  EXPECT_EQ(worktree.filename(), run_id);
  EXPECT_EQ(store->read([&](db::ReadTx& tx) { return db::telemetry::kv_get(tx, run_id, "merge_review.mode"); }).value(),
            "review");

  const std::string log = backend_log();
  EXPECT_NE(log.find("[merge-review][" + run_id + "][lifecycle] started mode=review repo=" + repo.path().string() +
                     " worktree=" + worktree.string()),
            std::string::npos);
  EXPECT_NE(log.find("[merge-review][" + run_id + "][lifecycle] process_exit status=failed code=3"), std::string::npos);
  EXPECT_NE(log.find("[merge-review][" + run_id + "][stderr] warn"), std::string::npos);
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_FALSE(listed_worktree(worktree));
  EXPECT_FALSE(is_merge_review_running(*state, run_id).value());
}

// A failing runner gets a status event written for it; a succeeding one is expected to have sent
// its own. Counting the status events shows that none is added on exit code 0.
TEST_F(MergeReviewLifecycle, ARunnerThatSucceedsCompletesWithoutAStatusEvent) {
  runner_printing("{\"type\":\"status\",\"status\":\"completed\",\"message\":\"done\"}\n", "", 0);
  const std::string run_id = start(review_request());
  ASSERT_TRUE(state->in_flight.wait_idle_for(test_support::kPatience));
  EXPECT_EQ(session(run_id)->status, "completed");
  auto statuses = of_type(run_id, "status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["message"], "done") << "only the runner's own";
  EXPECT_NE(backend_log().find("[merge-review][" + run_id + "][lifecycle] process_exit status=completed code=0"),
            std::string::npos);
}

// Three of the nine standard output lines are JSON objects with events to store; the other six end
// up as text. The good line placed after the overlong one proves that reading went on.
TEST_F(MergeReviewLifecycle, EveryKindOfLineIsHandledAndNoneStallsThePipe) {
  std::string out;
  out += "{\"type\":\"issue\",\"runId\":\"theirs\"}\n";  // its own runId stays
  out += "{\"type\":7,\"x\":1}\n";                        // no string type
  out += "crlf line\r\n";
  out += "\n";                                            // empty: a timeline event
  out += "[1,2]\n";                                       // JSON but no object
  out += "bad \xff\xfe utf-8\n";
  // 3,145,728 bytes, against the 1,048,576 allowed below. The excess must be dropped up to the
  // newline: a remainder treated as a line of its own would raise the count of stdout entries
  // above six.
  out += std::string(3u << 20, 'x') + "\n";              // longer than the line bound
  out += "{\"type\":\"after\"}\n";
  // Balanced brackets, yet too deep for the parser, so the 4,000 characters are expected back
  // whole as plain text.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  out += deep + "\n";                                     // nested past the depth limit
  runner_printing(out, "{\"type\":\"issue\"}\n", 0);
  const std::string run_id = start(review_request());
  ASSERT_TRUE(state->in_flight.wait_idle_for(test_support::kPatience));

  std::vector<std::string> types;
  for (const auto& [type, data] : entries(run_id)) types.push_back(type);
  std::multiset<std::string> kinds(types.begin(), types.end());
  EXPECT_EQ(kinds.count("merge_review:issue"), 1u);
  // The object whose type is the number 7 has no usable name, so it is stored under the general
  // name "event".
  EXPECT_EQ(kinds.count("merge_review:event"), 1u);
  EXPECT_EQ(kinds.count("merge_review:after"), 1u);
  EXPECT_EQ(kinds.count("merge_review:stdout"), 6u);
  EXPECT_EQ(kinds.count("merge_review:stderr"), 1u) << "a JSON line on standard error is still a warning";

  // The entry counted above is stored in this run's session, but its payload keeps the runId
  // "theirs", so a lookup of sent events by this run's id finds nothing.
  auto runner_events = of_type(run_id, "issue");
  ASSERT_TRUE(runner_events.empty()) << "the event with its own runId is sent under that id";
  auto theirs = sent("theirs");
  ASSERT_EQ(theirs.size(), 1u);
  std::vector<std::string> messages;
  for (const auto& t : of_type(run_id, "timeline")) messages.push_back(t["event"]["message"]);
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[0], "crlf line");
  EXPECT_EQ(messages[1], "");
  EXPECT_EQ(messages[2], "[1,2]");
  EXPECT_EQ(messages[3], "bad \xEF\xBF\xBD\xEF\xBF\xBD utf-8");
  EXPECT_LE(messages[4].size(), 1u << 20) << "bounded";
  EXPECT_TRUE(messages[4].starts_with("xxxx"));
  EXPECT_EQ(messages[5], deep);
  EXPECT_EQ(session(run_id)->status, "completed");
}

TEST_F(MergeReviewLifecycle, ChecksComeBeforeAnythingIsMade) {
  runner_printing("", "", 0);
  struct Case {
    StartMergeReviewRequest request;
    std::string error;
  };
  auto no_sources = review_request();
  // Cleared afterwards because review_request replaces an empty list with both sources. With the
  // files cleared too, the expected message shows that sources are checked first.
  no_sources.source_commits.clear();
  no_sources.files.clear();
  auto no_files = review_request();
  no_files.files.clear();
  auto bad_path = review_request({}, {"a.txt", "../outside"});
  auto option = review_request({"--upload-pack=evil"});
  // Without a common ancestor git merge-base fails and prints nothing, which is why the expected
  // message ends right after "failed: ".
  auto orphaned = review_request({orphan});
  auto as_type = [&](const char* type) {
    auto request = review_request();
    request.agent_type = type;
    return request;
  };
  const std::string expected = "`: expected one of codex, claude, opencode";
  const Case cases[] = {
      // Only the providers run: a shell, a plain program or the runner's own entry would take the
      // prompt as a script.
      {as_type("bash"), "Unsupported merge review agent type `bash" + expected},
      {as_type("echo"), "Unsupported merge review agent type `echo" + expected},
      {as_type("merge-review-runner"), "Unsupported merge review agent type `merge-review-runner" + expected},
      {as_type("Codex"), "Unsupported merge review agent type `Codex" + expected},
      {no_sources, "No source commits provided"},
      {no_files, "No files to review"},
      {bad_path, "Invalid review file path `../outside`: the path must not contain a \"..\" component"},
      {option, "Invalid revision `--upload-pack=evil`: a revision must not begin with \"-\""},
      {orphaned, "git [\"merge-base\", \"" + target + "\", \"" + orphan + "\"] failed: "},
  };
  for (const auto& c : cases) {
    auto started = start_merge_review_blocking(app, agents::run_deps_of(app), state, c.request);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
  }
  // git lists the main working tree too, so one entry means no review worktree.
  EXPECT_EQ(worktrees().size(), 1u) << "a start that fails leaves no worktree";
  EXPECT_TRUE(sent().empty());
}

// The missing program is noticed only at the spawn, when the worktree and the session already
// exist. The worktree must be removed, while the session stays in the store as failed.
TEST_F(MergeReviewLifecycle, AStartThatFailsAfterItsWorktreeExistsUndoesIt) {
  runner_printing("", "", 0);
  {
    std::lock_guard lock(mutex);
    adapters["merge-review-runner"].program = (dir / "no-such-runner").string();
  }
  auto started = start_merge_review_blocking(app, agents::run_deps_of(app), state, review_request());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to spawn merge review runner: No such file or directory (os error 2)");
  EXPECT_EQ(worktrees().size(), 1u);
  EXPECT_EQ(session_statuses(), std::vector<std::string>{"failed"});
}

TEST_F(MergeReviewLifecycle, TheReplyComesWhileTheRunnerWorksAndItsGroupEndsWithIt) {
  // The runner cannot end before this file exists, so the checks for a running review below do not
  // race with its exit.
  const fs::path gate = dir / "gate";
  const fs::path leftover = dir / "leftover.pid";
  // The runner leaves a process behind that holds none of its pipes, and waits for the gate.
  runner("sleep 300 </dev/null >/dev/null 2>&1 &\necho \"$$ $!\" > '" + leftover.string() + "'\nwhile [ ! -e '" +
         gate.string() + "' ]; do sleep 0.05; done\necho done");
  const std::string run_id = start(review_request());
  EXPECT_TRUE(is_merge_review_running(*state, run_id).value());
  EXPECT_EQ(session(run_id)->status, "running");
  log_test::write_file(gate, "");
  ASSERT_TRUE(state->in_flight.wait_idle_for(test_support::kPatience));
  EXPECT_EQ(session(run_id)->status, "completed");
  // The script wrote its own pid first and the sleep's second. If the file cannot be read both
  // stay 0, and the assertion stops the test before a group is looked up.
  pid_t runner_pid = 0, child = 0;
  std::ifstream(leftover) >> runner_pid >> child;
  ASSERT_GT(child, 0);
  // The runner leads its own group, so its pid names the group. The sleep would last 300 seconds,
  // so an empty group means it was ended, not that it finished.
  EXPECT_TRUE(test_support::group_gone_within(runner_pid))
      << "what the runner left running went with it";
}

class MergeReviewStop : public MergeReviewLifecycle {
 protected:
  // A runner that starts a grandchild, says so, and waits.
  std::string start_sleeping(pid_t& runner_pid, pid_t& grandchild) {
    // A fresh name for each start, so two reviews in one test never read each other's pids.
    const fs::path pids = dir / ("pids-" + std::to_string(++started_));
    // The pids are moved into place before "ready" is printed, so once that event has arrived the
    // file is there and complete. The final wait keeps the shell alive as long as its sleep.
    runner("sleep 300 &\necho \"$$ $!\" > '" + pids.string() + ".tmp'\nmv '" + pids.string() + ".tmp' '" +
           pids.string() + "'\necho '{\"type\":\"progress\",\"message\":\"ready\"}'\nwait");
    std::string run_id = start(review_request());
    EXPECT_TRUE(wait_for_event(run_id, "progress"));
    std::ifstream in(pids);
    in >> runner_pid >> grandchild;
    return run_id;
  }
  int started_ = 0;
};

TEST_F(MergeReviewStop, StopEndsTheWholeGroupOnceAndCancels) {
  pid_t runner_pid = 0, grandchild = 0;
  const std::string run_id = start_sleeping(runner_pid, grandchild);
  ASSERT_GT(grandchild, 0);
  const std::string worktree = session(run_id)->worktree_path.value();

  // The checks that follow do not wait for idle: by the time stop answers, the group is gone, the
  // run is unregistered, the session is cancelled and the worktree is removed.
  ASSERT_TRUE(stop_merge_review(app, store.get(), *state, run_id));
  EXPECT_TRUE(test_support::group_gone(runner_pid)) << "the runner and its grandchild are gone";
  EXPECT_FALSE(is_merge_review_running(*state, run_id).value());
  EXPECT_EQ(session(run_id)->status, "cancelled");
  EXPECT_FALSE(fs::exists(worktree));
  auto second = stop_merge_review(app, store.get(), *state, run_id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "No merge review run found for " + run_id);

  // The runner's exit also has to be dealt with after a stop. Once that work is idle, the
  // cancellation must still be the run's single status event.
  ASSERT_TRUE(state->in_flight.wait_idle_for(test_support::kPatience));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a second status event, were one sent
  auto statuses = of_type(run_id, "status");
  ASSERT_EQ(statuses.size(), 1u) << Json(statuses).dump();
  EXPECT_EQ(common::to_compact(statuses[0]),
            "{\"message\":\"Merge review cancelled\",\"runId\":\"" + run_id + "\",\"status\":\"cancelled\",\"type\":\"status\"}");
  EXPECT_NE(backend_log().find("[merge-review][" + run_id + "][lifecycle] cancelled"), std::string::npos);
  EXPECT_EQ(stop_merge_review(app, store.get(), *state, "never").error(), "No merge review run found for never");
  EXPECT_FALSE(is_merge_review_running(*state, "never").value());
}

TEST_F(MergeReviewStop, ShutdownStopsEveryLiveReview) {
  pid_t first_pid = 0, first_child = 0, second_pid = 0, second_child = 0;
  const std::string first = start_sleeping(first_pid, first_child);
  const std::string second = start_sleeping(second_pid, second_child);
  stop_all_merge_reviews(app, store.get(), *state);
  EXPECT_TRUE(state->in_flight.wait_idle_for(test_support::kPatience));
  for (auto [id, pid] : {std::pair{first, first_pid}, std::pair{second, second_pid}}) {
    EXPECT_TRUE(test_support::group_gone(pid));
    EXPECT_EQ(session(id)->status, "cancelled");
    EXPECT_FALSE(is_merge_review_running(*state, id).value());
  }
  EXPECT_EQ(worktrees().size(), 1u);
}

// What the shutdown cuts short besides its own stop of the registered reviews (left out here, so
// the runner ends as one registered after that stop would): a runner it ends and a start whose git
// it ends are cancelled by the quit, not failed, and their worktrees go. Once it has begun no
// review starts.
TEST_F(MergeReviewStop, ReviewsTheShutdownCutsShortAreCancelledNotFailed) {
  // Created before the first review starts, but told to hold merge-base only once that review is
  // running; otherwise the first start would be held as well.
  test_support::HeldGit git(dir / "held-git");
  pid_t runner_pid = 0, grandchild = 0;
  const std::string running = start_sleeping(runner_pid, grandchild);
  // A second start, held at its first git after its session exists.
  git.hold("merge-base");
  // This start blocks inside the held git, so it gets its own thread and its answer is collected
  // after that git has been ended.
  auto cut = std::async(std::launch::async, [&] {
    return start_merge_review_blocking(app, agents::run_deps_of(app), state, review_request());
  });
  ASSERT_TRUE(test_support::wait_for_pid_file(git.held_pid_file())) << "the start never reached its git";

  // The services stop before any process is ended, so the deaths that follow fall within the quit
  // and are expected as cancelled, not failed.
  app.stop_services();
  // At least two groups: the running review's runner and the held git.
  EXPECT_GE(child_groups::end_child_process_groups(), 2u);
  auto answer = cut.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kEndedByShutdown);
  ASSERT_TRUE(state->in_flight.wait_idle_for(test_support::kPatience));
  EXPECT_EQ(session(running)->status, "cancelled");
  // The start that was cut short returns an error and no run id, so its session is checked through
  // the list of all statuses.
  EXPECT_EQ(session_statuses(), (std::vector<std::string>{"cancelled", "cancelled"}));
  const auto statuses = of_type(running, "status");
  ASSERT_EQ(statuses.size(), 1u) << Json(statuses).dump();
  EXPECT_EQ(statuses[0]["status"], "cancelled");
  EXPECT_EQ(statuses[0]["message"], kCancelledMessage);
  EXPECT_EQ(worktrees().size(), 1u);

  // With git free again, the refusal below comes from the shutdown. The unchanged counts show that
  // it leaves neither a worktree nor a session.
  git.release();
  EXPECT_EQ(start_merge_review_blocking(app, agents::run_deps_of(app), state, review_request()).error(),
            kEndedByShutdown);
  EXPECT_EQ(worktrees().size(), 1u);
  EXPECT_EQ(session_statuses().size(), 2u);
}

}  // namespace
