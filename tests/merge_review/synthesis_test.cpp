// Resolution synthesis with fixture runners: what the reply is for each way a runner can end, the
// session's final status, the removal of the worktree on every path, the checks before anything is
// made, and the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "common/ids.h"
#include "merge_review/review.h"
#include "merge_review/synthesis.h"
#include "merge_review/review_fixture.h"
#include "support/process_probe.h"

namespace {

using namespace merge_review;
using merge_review_test::ReviewFixture;
namespace fs = std::filesystem;
using common::Json;

// Puts a shell script in the runner's place, makes the blocking synthesis call, and then looks at
// what is left behind: the reply, the stored session, the events sent and the list of worktrees.
// Each test sets its runner before the call, since the script decides how the run ends. Within one
// test the application, store and folder are shared, so sessions pile up and a later call can
// continue an earlier one. The tests go from normal and failed endings, through continued sessions
// and refused requests, to the two sides of the deadline.
class MergeReviewSynthesis : public ReviewFixture {
 protected:
  // Both texts go through files and `cat`, so JSON quotes and a trailing "\r\n" reach the output
  // without any shell quoting. A later call replaces the texts and the script, which lets one test
  // run several endings in turn.
  void runner_printing(const std::string& out, const std::string& err, int code) {
    log_test::write_file(dir / "runner-out", out);
    log_test::write_file(dir / "runner-err", err);
    // The input is copied out first because it lies in the worktree, which is gone once the call
    // returns. The path is relative, so the script depends on being started in the worktree.
    runner("cp .quillbay/merge-resolution-input.json '" + (dir / "input.json").string() + "'\ncat '" +
           (dir / "runner-out").string() + "'\ncat '" + (dir / "runner-err").string() + "' >&2\nexit " +
           std::to_string(code));
  }
};

// One event without its line end: the cases add "\n" or "\r\n" themselves. The resolution names
// a.txt because a reply may only name requested files; the same shape with b.txt is refused below.
const char* kResult = R"({"type":"result","result":{"summaryText":"s","resolutions":[{"path":"a.txt","action":"manual","content":"x"}]}})";

TEST_F(MergeReviewSynthesis, TheReplyFollowsHowTheRunnerEnded) {
  struct Case {
    const char* name;
    std::string out, err;
    int code;
    std::string reply;  // the compact reply, or the error text
    bool ok;
  };
  // The rows fix which signal wins. The later of two results counts, an error event beats a
  // completed status after it, and a non-zero exit beats a result already printed. On such an exit
  // the error is the trimmed stderr, "it broke\n" giving "it broke", or the exit code when stderr
  // is empty. Stderr beside exit 0 changes nothing. A null result is reported as a malformed
  // result, not as a missing one.
  const Case cases[] = {
      {"result", std::string(kResult) + "\n", "", 0, R"({"summaryText":"s","resolutions":[{"path":"a.txt","action":"manual","content":"x"}]})", true},
      {"result beside warnings", std::string(kResult) + "\n", "careful\n", 0,
       R"({"summaryText":"s","resolutions":[{"path":"a.txt","action":"manual","content":"x"}]})", true},
      {"two results", std::string(kResult) + "\n" + R"({"type":"result","result":{"summaryText":"later","resolutions":[]}})" + "\n", "", 0,
       R"({"summaryText":"later","resolutions":[]})", true},
      {"status failed", "{\"type\":\"status\",\"status\":\"failed\",\"message\":\"no plan\"}\n", "", 0, "no plan", false},
      {"error event", "{\"type\":\"error\",\"error\":\"broke\"}\n{\"type\":\"status\",\"status\":\"completed\",\"message\":\"x\"}\n", "", 0, "broke", false},
      {"nothing", "progress only\n", "", 0, "Merge runner did not return a result", false},
      {"exit 1", "", "", 1, "Merge runner exited with code 1", false},
      {"result then exit 1", std::string(kResult) + "\n", "it broke\n", 1, "it broke", false},
      {"bad result", R"({"type":"result","result":{"summaryText":"s"}})" "\n", "", 0, "missing field `resolutions`", false},
      {"null result", R"({"type":"result","result":null})" "\n", "", 0,
       "invalid type: null, expected struct SynthesizeMergeResolutionsResponse", false},
      {"path outside", R"({"type":"result","result":{"summaryText":"s","resolutions":[{"path":"../x","action":"manual","content":"x"}]}})" "\n",
       "", 0, "Merge runner returned a resolution outside the review: ../x", false},
      {"path not requested", R"({"type":"result","result":{"summaryText":"s","resolutions":[{"path":"b.txt","action":"target"}]}})" "\n",
       "", 0, "Merge runner returned a resolution outside the review: b.txt", false},
      {"crlf", std::string(kResult) + "\r\n", "", 0, R"({"summaryText":"s","resolutions":[{"path":"a.txt","action":"manual","content":"x"}]})", true},
  };
  for (const auto& c : cases) {
    runner_printing(c.out, c.err, c.code);
    // Counted anew for each case, so a worktree left by one case is not blamed on the next.
    const size_t before = worktrees().size();
    auto reply = synthesize_merge_resolutions_blocking(app, agents::run_deps_of(app), synthesis_request());
    if (c.ok) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      // Comparing text also fixes the field order and shows that absent fields are not written out
      // as null.
      EXPECT_EQ(common::to_compact(to_json(*reply)), c.reply) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), c.reply) << c.name;
    }
    // The last status is this case's own, as each pass adds a session. A refused path counts as a
    // failure even though the runner exited with 0.
    EXPECT_EQ(session_statuses().back(), c.ok ? "completed" : "failed") << c.name;
    EXPECT_EQ(worktrees().size(), before) << c.name << ": the worktree is removed";
  }
  // The runner saw the request's empty issues and selections.
  const std::string input = log_test::read_file(dir / "input.json");
  // Every case overwrites the copy, so this is the last one's input. Empty lists must be written
  // as `[]`, not left out.
  EXPECT_NE(input.find("\"issues\": [],\n  \"selections\": []"), std::string::npos) << input;
}

TEST_F(MergeReviewSynthesis, EventsCarryTheSessionIdAndAReviewsSessionCanBeContinued) {
  runner_printing(std::string(kResult) + "\n", "", 0);
  ASSERT_TRUE(synthesize_merge_resolutions_blocking(app, agents::run_deps_of(app), synthesis_request()));
  auto events = sent();
  // The runner printed one line, so one event is expected; the check must stop the test before the
  // index below.
  ASSERT_EQ(events.size(), 1u);
  const std::string fresh = events[0]["runId"];
  EXPECT_TRUE(common::is_uuid_text(fresh));
  EXPECT_FALSE(is_merge_review_running(*state, fresh).value()) << "a synthesis is never registered";
  EXPECT_EQ(stop_merge_review(app, store.get(), *state, fresh).error(), "No merge review run found for " + fresh);
  EXPECT_EQ(session(fresh)->status, "completed");

  // A review's run id continues that review's session.
  runner("echo '{\"type\":\"status\",\"status\":\"completed\",\"message\":\"reviewed\"}'");
  auto review = start_merge_review_blocking(app, agents::run_deps_of(app), state, review_request());
  ASSERT_TRUE(review) << review.error();
  // The start can hand back the run id while the runner is still working. Without this wait the
  // status might not be final, and the synthesis could overlap the review.
  ASSERT_TRUE(state->in_flight.wait_idle_for(test_support::kPatience));
  ASSERT_EQ(session(review->run_id)->status, "completed");
  auto request = synthesis_request();
  request.run_id = review->run_id;
  // A synthesis that fails leaves the review's final status as it was.
  runner_printing("", "no plan\n", 1);
  // The same kind of failure marks a fresh session as failed in the test above; here the session
  // already had a final status to keep.
  EXPECT_EQ(synthesize_merge_resolutions_blocking(app, agents::run_deps_of(app), request).error(), "no plan");
  EXPECT_EQ(session(review->run_id)->status, "completed");
  runner_printing(std::string(kResult) + "\n", "", 0);
  ASSERT_TRUE(synthesize_merge_resolutions_blocking(app, agents::run_deps_of(app), request));
  // The review's runner printed only a status event, so a result under this id can only come from
  // the synthesis.
  EXPECT_EQ(sent(review->run_id).back()["type"], "result");
  EXPECT_EQ(store->read([&](db::ReadTx& tx) { return db::telemetry::kv_get(tx, review->run_id, "merge_review.mode"); }).value(),
            "synthesize");
}

TEST_F(MergeReviewSynthesis, RequestsAreCheckedBeforeAnyFolderIsMade) {
  // The runner would succeed if started, so a request that slipped past its check would show up as
  // a reply instead of failing for some other reason.
  runner_printing(std::string(kResult) + "\n", "", 0);
  auto no_sources = synthesis_request();
  // Both lists are emptied to fix the order of the checks: the missing commits are reported, not
  // the missing files.
  no_sources.source_commits.clear();
  no_sources.files.clear();
  auto no_files = synthesis_request({});
  auto bad_id = synthesis_request();
  bad_id.run_id = "../../escape";
  auto empty_id = synthesis_request();
  // An empty id is a given id and is refused; only an absent one gets a fresh UUID.
  empty_id.run_id = "";
  auto as_type = [&](const char* type) {
    auto request = synthesis_request();
    request.agent_type = type;
    return request;
  };
  const std::pair<SynthesizeMergeResolutionsRequest, std::string> cases[] = {
      {as_type("bash"), "Unsupported merge review agent type `bash`: expected one of codex, claude, opencode"},
      {as_type("merge-review-runner"),
       "Unsupported merge review agent type `merge-review-runner`: expected one of codex, claude, opencode"},
      {no_sources, "No source commits provided"},
      {no_files, "No files to synthesize"},
      {bad_id, "Invalid merge synthesis run id `../../escape`: it must be a UUID"},
      {empty_id, "Invalid merge synthesis run id ``: it must be a UUID"},
  };
  for (const auto& [request, error] : cases) {
    auto reply = synthesize_merge_resolutions_blocking(app, agents::run_deps_of(app), request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), error);
  }
  // Looked at once after all the cases: not one of them may have recorded a session or made the
  // folder that holds the worktrees.
  EXPECT_TRUE(session_statuses().empty());
  EXPECT_FALSE(fs::exists(repo.path() / ".git/quillbay"));
}

TEST_F(MergeReviewSynthesis, ARunnerPastItsDeadlineIsStoppedWithItsGroup) {
  const fs::path pids = dir / "pids";
  // `$$` is the script's own process id and `$!` that of the background sleep. `wait` keeps the
  // script alive far beyond the deadline, and the sleep would outlive it if only the script were
  // killed.
  runner("sleep 300 &\necho \"$$ $!\" > '" + pids.string() + "'\nwait");
  // The deadline must still leave the script time to write its ids, or the check of the pid below
  // fails.
  auto reply = synthesize_merge_resolutions_blocking(app, agents::run_deps_of(app), synthesis_request(), std::chrono::milliseconds(1500));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Merge runner timed out");
  // Zero stays in place when the file is missing or empty, so the assertion stops the test before
  // a meaningless group is probed.
  pid_t runner_pid = 0, child = 0;
  std::ifstream(pids) >> runner_pid >> child;
  ASSERT_GT(runner_pid, 0);
  EXPECT_TRUE(test_support::group_gone(runner_pid));
  EXPECT_EQ(session_statuses().back(), "failed");
  // The one entry left is the repository's main checkout.
  EXPECT_EQ(worktrees().size(), 1u);
}

TEST_F(MergeReviewSynthesis, TheDeadlineCountsOnlyTheRunnersTime) {
  // A fresh data folder installs the Codex runtime before the runner starts: that wait is not the
  // runner's, and a runner that then answers at once is within its deadline.
  runner_printing(std::string(kResult) + "\n", "", 0);
  // The delay of 6000 ms is longer than the 5000 ms deadline, so a clock started before the
  // runtime was resolved would make this call time out.
  resolve_delays["codex"] = std::chrono::milliseconds(6000);
  auto reply = synthesize_merge_resolutions_blocking(app, agents::run_deps_of(app), synthesis_request(), std::chrono::milliseconds(5000));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->summary_text, "s");
}

}  // namespace
