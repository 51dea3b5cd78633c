// The merge-review runner under the real managed node, driving the real Codex program through the
// built adapter, offline: a Codex home pointed at the tests' Responses API stand-in, which answers
// the review with a JSON issue list. The review of a two-source fixture prints the issues as
// events.
#include <gtest/gtest.h>

#include <chrono>

#include "common/json.h"
#include "merge_review/file_context.h"
#include "merge_review/review_fixture.h"
#include "merge_review/runner_invocation.h"
#include "merge_review/workspace.h"
#include "scripts/script_harness.h"
#include "support/responses_model_server.h"

namespace {

using namespace merge_review;
namespace fs = std::filesystem;
using common::Json;

// Finds the Node and Codex installs before the test body runs. A skip or a fatal failure in SetUp
// keeps the body from running, so the body can use both paths without checking them.
class MergeReviewRunnerRealCodex : public merge_review_test::RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    std::string skip, failure;
    node_ = script_harness::real_install("node", &skip, &failure);
    // Codex is looked up only if the Node lookup left both texts empty, so the first reason to
    // skip or fail is the one reported.
    if (skip.empty() && failure.empty()) codex_ = script_harness::real_install("codex", &skip, &failure);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    for (const char* sub : {"home", "tmp"}) fs::create_directories(dir / sub);
  }

  fs::path node_, codex_;
};

TEST_F(MergeReviewRunnerRealCodex, AReviewOfTwoSourcesPrintsTheModelsIssues) {
  // The two issues differ on purpose where a field could get lost on the way: the first has an
  // option with null fields, the second an empty option list.
  const Json issues = Json::parse(R"({"summary":"One conflict.","issues":[
    {"id":"i1","title":"a.txt changes on both sides","summary":"The target and source one both edit a.txt.",
     "riskLevel":"medium","rationale":"Lines one and three change.","affectedFiles":["a.txt"],
     "options":[{"id":"o1","label":"Keep both","kind":"combine","sourceCommit":null,"sourceLabel":null,"description":"Take both edits."}]},
    {"id":"i2","title":"b.txt","summary":"Source two edits b.txt.","riskLevel":"low","rationale":"Independent.",
     "affectedFiles":["b.txt"],"options":[]}]})");
  // The issue list is JSON text inside JSON. It is compacted to a string, becomes the value of
  // final_response, and the outer object is then compacted again as the text the model says.
  const std::string answer = common::to_compact(Json{{"final_response", common::to_compact(issues)},
                                                     {"commit_subject", nullptr},
                                                     {"commit_body", nullptr},
                                                     {"ai_label", nullptr},
                                                     {"thread_title", nullptr}});
  test_support::ResponsesModelServer model(Json::array({Json{{"items", Json::array({Json{{"say", answer}}})}}}));
  // The config has to be in place before the runner starts, since CODEX_HOME below points at this
  // folder.
  model.write_codex_config(dir / "home");

  auto [run_id, workspace] = create_review_workspace(repo.path().string(), target).value();
  auto scope = check_review_scope(repo.path().string(), target, {source1, source2}, std::nullopt,
                                  {{"a.txt", "conflicted"}, {"b.txt", "auto"}})
                   .value();
  MergeReviewPayload payload{target, {source1, source2}, gather_file_contexts(scope).value()};
  // The input file is written inside the review worktree, which is also the folder the runner is
  // started in.
  auto file = write_input_file(workspace.worktree_path, RunnerMode::review, to_json(payload)).value();
  Json config = runner_config(RunnerMode::review, {"codex", "Codex", std::nullopt, std::nullopt, "mock-model"}, file,
                              workspace.worktree_path);
  // The runner starts the application's own binary as the adapter. The prefix arguments select
  // that mode and hand it the path of the installed Codex program.
  config["codexAdapterProgram"] = QB_APP_PATH;
  config["codexAdapterArgsPrefix"] = {"--quillbay-codex-adapter", "--quillbay-managed-codex-bin", (codex_ / "bin/codex").string()};

  script_harness::ScriptChild runner(
      {(node_ / "bin/node").string(), script_harness::script_source("merge-review-runner.cjs").string(),
       common::to_compact(config)},
      {{"CODEX_HOME", (dir / "home").string()},
       {"TMPDIR", (dir / "tmp").string()},
       {"MOCK_API_KEY", "mock-key"},
       {"OPENAI_API_KEY", std::nullopt},
       {"CODEX_API_KEY", std::nullopt},
       {"QUILLBAY_MCP_URL", std::nullopt},
       {"MCP_SERVER_URL", std::nullopt}},
      workspace.worktree_path);
  // The runner gets its whole config as a command-line argument, so nothing is written to stdin.
  runner.close_stdin();
  const int code = runner.wait(std::chrono::seconds(240));
  // The lines are read after the exit, so the checks below see the complete output and not a part
  // of it.
  const auto lines = runner.lines();
  ASSERT_EQ(code, 0) << script_harness::joined(lines) << runner.stderr_text();
  script_harness::expect_event_lines(lines);

  auto printed = script_harness::events_of(lines, "issue");
  // The count must match before the loop uses the same index on both lists.
  ASSERT_EQ(printed.size(), 2u) << script_harness::joined(lines);
  for (size_t i = 0; i < printed.size(); ++i) {
    // An issue event is the model's issue object with a type key added. Comparing whole objects by
    // index checks that nulls, empty lists and the order of the issues come through unchanged.
    Json expected = issues["issues"][i];
    expected["type"] = "issue";
    EXPECT_EQ(printed[i], expected);
  }
  auto status = script_harness::events_of(lines, "status");
  // The summary is printed as the single status event, apart from the issues.
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["message"], "One conflict.");
  // Only the presence of progress events is checked, not their number or text.
  EXPECT_FALSE(script_harness::events_of(lines, "progress").empty());

  // The model was asked for the review, with the merge data it names.
  auto bodies = model.request_bodies();
  ASSERT_FALSE(bodies.empty());
  const std::string asked = test_support::request_text(bodies[0]);
  EXPECT_NE(asked.find("reviewing a planned merge"), std::string::npos);
  // The second source's commit id can only come from this test's repository, so finding it shows
  // that the merge data reached the model.
  EXPECT_NE(asked.find(source2), std::string::npos);
  cleanup_review_workspace(run_id, workspace);
}

}  // namespace
