// Starting the merge-review runner: its input file, its configuration, what the child is given
// (through a fixture runner that echoes its argv, environment, working directory and input), and
// the real runner script under this machine's node driving fixture agents through the adapter
// line protocol.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "common/ids.h"
#include "common/utf8.h"
#include "merge_review/file_context.h"
#include "merge_review/runner_invocation.h"
#include "merge_review/workspace.h"
#include "merge_review/review_fixture.h"

namespace {

using namespace merge_review;
using merge_review_test::ReviewFixture;
namespace fs = std::filesystem;
using common::Json;

// Tests the layer below a whole review: writing the payload file, building the runner's JSON
// configuration and starting the child with it. The fixture makes a workspace directly, config()
// writes the payload and names its file in the configuration, and run() starts the runner and
// collects its lines and exit code in a RunnerOutcome. In the first tests the runner is a shell
// script that records what it was given. MergeReviewRunnerScript puts the real script in its place
// and scripts the "claude" agent behind it, so an agent's answer can be followed to the events it
// causes.
std::string read(const fs::path& path) { return log_test::read_file(path); }

// Settings naming only the agent type, the rest left unset.
AgentSettings agent_of(std::string type) {
  AgentSettings settings;
  settings.agent_type = std::move(type);
  return settings;
}

// Splits at newlines and keeps blank lines, but a final newline adds no empty last entry:
// "a\n\nb\n" gives "a", "" and "b". A last line without a newline counts as well; the position
// then passes the end and the loop stops.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// What one runner did, filled in by the handlers in run(). An exit_code of 0 or more is the
// runner's own; -1 means it ended without an exit code, -2 that no exit was reported, -3 that the
// stream ended in an error.
struct RunnerOutcome {
  int exit_code = -2;
  std::vector<Json> events;  // standard output lines, parsed (non-JSON lines as strings)
  std::string err;
  // The result points into events, so it is valid only while the outcome lives unchanged; null
  // when no event has that type. The object check comes first because value() throws on the
  // strings that stand for non-JSON lines.
  const Json* first(const std::string& type) const {
    for (const auto& e : events)
      if (e.is_object() && e.value("type", "") == type) return &e;
    return nullptr;
  }
  std::string dump() const {
    std::string out;
    for (const auto& e : events) out += e.dump() + "\n";
    return out + "stderr: " + err;
  }
};

// Gives each test a workspace checked out at the target, without a registered review or a session
// around it. The base fixture is set up first because the workspace needs its repository, and torn
// down last for the same reason.
class MergeReviewRunner : public ReviewFixture {
 protected:
  void SetUp() override {
    ReviewFixture::SetUp();
    auto created = create_review_workspace(repo.path().string(), target);
    ASSERT_TRUE(created) << created.error();
    run_id = created->first;
    workspace = created->second;
  }
  void TearDown() override {
    cleanup_review_workspace(run_id, workspace);
    ReviewFixture::TearDown();
  }

  // Follows the order that the data needs: the payload is written first because the configuration
  // carries the path of its file, and the codex command is then added whatever the agent type is.
  Json config(RunnerMode mode, const AgentSettings& agent, const OrderedJson& payload) {
    auto file = write_input_file(workspace.worktree_path, mode, payload);
    EXPECT_TRUE(file) << file.error();
    Json c = runner_config(mode, agent, *file, workspace.worktree_path);
    EXPECT_TRUE(add_codex_adapter_command_to_config(app, agents::run_services(agents::run_deps_of(app)), c));
    return c;
  }
  Json review_config(const AgentSettings& agent = agent_of("claude")) {
    auto scope = check_review_scope(repo.path().string(), target, {source1, source2}, std::nullopt, {{"a.txt", "c"}}).value();
    MergeReviewPayload payload{target, {source1, source2}, gather_file_contexts(scope).value()};
    return config(RunnerMode::review, agent, to_json(payload));
  }

  Result<RunnerOutcome> run(Json c) {
    // Shared with the handlers rather than captured by reference: if the wait below times out,
    // they can still be called after this function has returned.
    auto outcome = std::make_shared<RunnerOutcome>();
    auto ended = std::make_shared<std::promise<void>>();
    process_stream::StreamHandlers handlers;
    handlers.on_stdout_line = [outcome](std::string line) {
      auto parsed = common::parse_json(line);
      outcome->events.push_back(parsed ? *parsed : Json(line));
    };
    handlers.on_stderr_line = [outcome](std::string line) { outcome->err += line + "\n"; };
    handlers.on_exit = [outcome, ended](Result<process_stream::StreamExit> exit) {
      outcome->exit_code = exit ? exit->status.code().value_or(-1) : -3;
      ended->set_value();
    };
    // The task argument runs its work at once on the calling thread. A failed start is returned as
    // an error without waiting, since no exit will be reported for it.
    auto runner = start_runner(app, agents::run_services(agents::run_deps_of(app)), RunnerStart{run_id, workspace.worktree_path, std::move(c), {}},
                               [](std::function<void()> task) { task(); }, std::move(handlers));
    if (!runner) return fail(runner.error());
    runner_pid = (*runner)->pid();
    EXPECT_EQ(ended->get_future().wait_for(test_support::kPatience), std::future_status::ready);
    return *outcome;
  }

  // A fixture agent for the "claude" type: records its argv and process group, then prints lines.
  void agent_printing(const std::vector<Json>& lines) {
    // The JSON lines go through a file, so no shell quoting can alter them. It is closed before
    // the agent can run, which flushes it.
    std::ofstream out(dir / "agent-lines");
    for (const auto& l : lines) out << l.dump() << "\n";
    out.close();
    // Arguments are recorded one per line, so an argument with spaces stays recognisable. Field 5
    // of /proc/<pid>/stat is the process group id on Linux. Each call replaces the previous
    // "claude" agent.
    substitute("claude", "printf '%s\\n' \"$@\" > '" + (dir / "agent-argv").string() + "'\ncut -d' ' -f5 /proc/$$/stat > '" +
                           (dir / "agent-pgid").string() + "'\ncat '" + (dir / "agent-lines").string() + "'");
  }
  // A short but whole agent session: the answer travels in final_content of the closing line, next
  // to the status that says whether the agent succeeded.
  void agent_answering(const std::string& answer, const std::string& status = "completed") {
    agent_printing({Json{{"type", "session"}, {"session_id", "s"}},
                    Json{{"type", "tool_use"}, {"toolName", "Read"}},
                    Json{{"type", "provider_stop"}, {"provider_status", status}, {"final_content", answer}}});
  }

  std::string run_id;
  ReviewWorkspace workspace;
  // Set by run() to the latest runner's pid. As the runner leads its own group, this is also the
  // group id the recorded values are compared with.
  pid_t runner_pid = 0;
};

TEST_F(MergeReviewRunner, InputFileIsTheIndentedRecordAndReplacesAnOldOne) {
  fs::create_directories(fs::path(workspace.worktree_path) / ".quillbay");
  log_test::write_file(fs::path(workspace.worktree_path) / ".quillbay/merge-review-input.json", "old");
  MergeReviewPayload payload{target, {source1}, {}};
  auto file = write_input_file(workspace.worktree_path, RunnerMode::review, to_json(payload));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, fs::path(workspace.worktree_path) / ".quillbay/merge-review-input.json");
  const std::string text = read(*file);
  // The ordered JSON type keeps the record's own key order, so targetCommit comes before files,
  // unlike the sorted keys of the configuration. The text is indented by two spaces and has no
  // final newline.
  EXPECT_TRUE(text.starts_with("{\n  \"targetCommit\": ")) << text;
  EXPECT_TRUE(text.ends_with("\n  \"files\": []\n}")) << text;
  EXPECT_EQ(write_input_file(workspace.worktree_path, RunnerMode::synthesize, to_json(payload))->filename(),
            "merge-resolution-input.json");

  // A ".quillbay" that the checked-out commit made a symbolic link never carries the write away.
  fs::remove_all(fs::path(workspace.worktree_path) / ".quillbay");
  fs::create_directories(dir / "elsewhere");
  // Following the link would put the payload outside the worktree. The write must be refused, and
  // the link's empty target shows that nothing got through.
  fs::create_directory_symlink(dir / "elsewhere", fs::path(workspace.worktree_path) / ".quillbay");
  auto refused = write_input_file(workspace.worktree_path, RunnerMode::review, to_json(payload));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to write review payload: Refusing to write")) << refused.error();
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(MergeReviewRunner, ConfigurationKeysAreSortedWithNullsAndTheCodexCommand) {
  // No file or directory exists under "/w"; the configuration records the paths as given. Settings
  // left unset must appear as null, not be left out.
  Json c = runner_config(RunnerMode::review, agent_of("claude"), "/w/.quillbay/merge-review-input.json", "/w");
  ASSERT_TRUE(add_codex_adapter_command_to_config(app, agents::run_services(agents::run_deps_of(app)), c));
  const std::string codex = adapters["codex"].program;
  EXPECT_EQ(common::to_compact(c),
            R"({"agentName":null,"agentType":"claude","cliArgs":null,"codexAdapterArgsPrefix":["--codex-flag"],"codexAdapterProgram":")" +
                codex +
                R"(","mode":"review","payloadFile":"/w/.quillbay/merge-review-input.json","promptFlag":null,"selectedModelId":null,"worktreePath":"/w"})");
  Json not_object = Json::array();
  EXPECT_EQ(add_codex_adapter_command_to_config(app, agents::run_services(agents::run_deps_of(app)), not_object).error(), "Merge review runner config must be a JSON object.");
}

TEST_F(MergeReviewRunner, TheRunnerGetsItsCommandLineWorktreeEnvironmentAndNoInput) {
  const fs::path out = dir / "echo";
  fs::create_directories(out);
  runner("printf '%s\\n' \"$@\" > '" + (out / "argv").string() + "'\nenv > '" + (out / "env").string() + "'\npwd > '" +
         (out / "cwd").string() + "'\ncat > '" + (out / "stdin").string() + "'\ncut -d' ' -f5 /proc/$$/stat > '" +
         (out / "pgid").string() + "'\necho '{\"type\":\"progress\",\"message\":\"hi\"}'");
  // In order: agent type, name, extra arguments, prompt flag and model id.
  Json c = review_config({"claude", "Reviewer", "--x 'a b'", "-p", "model-1"});
  auto outcome = run(c);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0);
  ASSERT_EQ(outcome->events.size(), 1u);

  // The fixture runner has no leading arguments, so the configuration is its whole command line.
  // Compact JSON holds no raw newline, so one argument gives one line.
  EXPECT_EQ(lines_of(read(out / "argv")), std::vector<std::string>{common::to_compact(c)});
  EXPECT_EQ(fs::canonical(std::string(common::utf8::trim(read(out / "cwd")))), fs::canonical(workspace.worktree_path));
  // The script's cat returns only at end of input; with an open input the runner would hang and
  // run() would time out.
  EXPECT_EQ(read(out / "stdin"), "") << "standard input ends at once";
  EXPECT_EQ(std::stoi(read(out / "pgid")), runner_pid) << "the runner leads a process group of its own";
  const std::string env = read(out / "env");
  EXPECT_NE(env.find("QUILLBAY_AGENT_ID=" + run_id + "\n"), std::string::npos);
  EXPECT_NE(env.find("QUILLBAY_MERGE_REVIEW_AGENT_COMMAND=[\"" + adapters["claude"].program + "\"]\n"), std::string::npos) << env;
  const std::string input = read(c["payloadFile"].get<std::string>());
  EXPECT_TRUE(input.starts_with("{\n  \"targetCommit\": \"" + target + "\""));

  // Codex takes its command from the configuration alone.
  Json codex = review_config(agent_of("codex"));
  ASSERT_TRUE(run(codex));
  // The second run overwrote the recorded environment, so this reads what the codex runner got,
  // not the claude one.
  EXPECT_EQ(read(out / "env").find("QUILLBAY_MERGE_REVIEW_AGENT_COMMAND="), std::string::npos);
}

TEST_F(MergeReviewRunner, StartFailuresSayWhatFailed) {
  substitute("merge-review-runner", "true");
  {
    std::lock_guard lock(mutex);
    adapters["merge-review-runner"].program = (dir / "missing-node").string();
  }
  auto spawn = run(review_config());
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error(), "Failed to spawn merge review runner: No such file or directory (os error 2)");
  // Only a provider is started as the runner's agent, never another entry of the resolver.
  for (const char* type : {"no-such-agent", "merge-review-runner", "echo"}) {
    // The runner's program is still the missing one, so this message in place of the spawn error
    // shows that the type is checked before the spawn. "merge-review-runner" does have a resolver
    // entry and is refused all the same.
    auto refused = run(review_config(agent_of(type)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Unsupported merge review agent type `" + std::string(type) +
                                   "`: expected one of codex, claude, opencode");
  }
}

// ---- The real runner script -------------------------------------------------------------------

class MergeReviewRunnerScript : public MergeReviewRunner {
 protected:
  void SetUp() override {
    MergeReviewRunner::SetUp();
    // A skip in SetUp leaves out the test body, while TearDown still runs and removes the
    // workspace. Only the runner's entry is replaced; the agents stay fixtures.
    if (!use_real_runner()) GTEST_SKIP() << "node is not installed";
  }
};

// Uneven on purpose: the first issue has an unknown key "extra" and an option without sourceLabel
// and description, and the second has empty lists. The test below expects the key dropped and the
// missing fields as null.
const char* kIssues = R"({"summary":"Two risks.","issues":[
  {"id":"i1","title":"Line three","summary":"Both change a.txt","riskLevel":"high","rationale":"r","affectedFiles":["a.txt"],
   "options":[{"id":"o1","label":"Take source","kind":"take_source","sourceCommit":"c1"}],"extra":true},
  {"id":"i2","title":"B","summary":"s","riskLevel":"low","rationale":"r","affectedFiles":[],"options":[]}]})";

TEST_F(MergeReviewRunnerScript, ReviewAnswersBecomeIssueEventsAndBadAnswersFailures) {
  struct Case {
    const char* name;
    std::string answer;
    std::string status;  // the agent's provider_status
    std::string failure;  // empty: the review succeeds
  };
  const Case cases[] = {
      {"issues", kIssues, "completed", ""},
      {"fenced", std::string("Here you go:\n```json\n") + kIssues + "\n```\n", "completed", ""},
      {"missing title", R"({"issues":[{"id":"i1"}]})", "completed", "The agent's answer is invalid: issues[0].title must be a string"},
      {"bad option", R"({"issues":[{"id":"i","title":"t","summary":"s","riskLevel":"r","rationale":"r","affectedFiles":[],"options":[{"id":1}]}]})",
       "completed", "The agent's answer is invalid: issues[0].options[0].id must be a string"},
      {"prose", "I could not decide.", "completed", "The agent's answer is not JSON"},
      {"agent failed", "quota exhausted", "failed", "The agent failed: quota exhausted"},
  };
  for (const auto& c : cases) {
    agent_answering(c.answer, c.status);
    auto outcome = run(review_config());
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    // Standard output carries the line protocol, so even in the failing cases each line must be an
    // object with a string type.
    for (const auto& e : outcome->events) EXPECT_TRUE(e.is_object() && e["type"].is_string()) << c.name << ": " << e.dump();
    ASSERT_TRUE(outcome->first("progress")) << c.name;
    const Json* status = outcome->first("status");
    ASSERT_TRUE(status) << c.name << "\n" << outcome->dump();
    if (c.failure.empty()) {
      EXPECT_EQ(outcome->exit_code, 0) << c.name << "\n" << outcome->dump();
      EXPECT_EQ((*status)["status"], "completed");
      EXPECT_EQ((*status)["message"], "Two risks.");
      std::vector<Json> issues;
      for (const auto& e : outcome->events)
        if (e.value("type", "") == "issue") issues.push_back(e);
      ASSERT_EQ(issues.size(), 2u) << c.name;
      EXPECT_EQ(issues[0].size(), 8u) << "the seven issue keys and the type: " << issues[0].dump();
      EXPECT_EQ(issues[0]["options"][0],
                (Json{{"id", "o1"}, {"label", "Take source"}, {"kind", "take_source"}, {"sourceCommit", "c1"},
                      {"sourceLabel", nullptr}, {"description", nullptr}}));
      // The issue reads as the record the page sends back.
      Json record = issues[0];
      record.erase("type");
      EXPECT_TRUE(json_read::read<MergeReviewIssueInput>(record)) << c.name;
    } else {
      EXPECT_NE(outcome->exit_code, 0) << c.name;
      EXPECT_EQ((*status)["status"], "failed") << c.name;
      EXPECT_EQ((*status)["message"], c.failure) << c.name;
      // The answer is checked as a whole before issues are sent, so a bad one gives no partial
      // list.
      EXPECT_FALSE(outcome->first("issue")) << c.name;
    }
  }
}

TEST_F(MergeReviewRunnerScript, SynthesisAnswersBecomeOneResultOrAFailure) {
  const struct {
    const char* answer;
    std::string failure;
  } cases[] = {
      {R"({"summaryText":"s","resolutions":[{"path":"a.txt","action":"manual","content":"x"},{"path":"a.txt","action":"source","sourceCommit":"c"}]})", ""},
      {R"({"summaryText":"s","resolutions":[{"path":"../x","action":"manual","content":"x"}]})",
       "The agent's answer is invalid: resolutions[0].path \"../x\" is not a file of the merge"},
      {R"({"summaryText":"s","resolutions":[{"path":"a.txt","action":"merge"}]})",
       "The agent's answer is invalid: resolutions[0].action must be one of source, target, base, manual"},
      {R"({"resolutions":[]})", "The agent's answer is invalid: summaryText must be a string"},
  };
  // The merge has the one file "a.txt", which makes "../x" in the second case a path outside the
  // merge.
  MergeResolutionPayload payload{target, {source1}, {MergeReviewFileContext{"a.txt", "c", {}}}, {}, {}};
  for (const auto& c : cases) {
    agent_answering(c.answer);
    auto outcome = run(config(RunnerMode::synthesize, agent_of("claude"), to_json(payload)));
    ASSERT_TRUE(outcome) << outcome.error();
    if (c.failure.empty()) {
      EXPECT_EQ(outcome->exit_code, 0) << outcome->dump();
      const Json* result = outcome->first("result");
      ASSERT_TRUE(result) << outcome->dump();
      // A missing content is filled in as null, while a missing sourceCommit stays left out. Two
      // resolutions for the same path are both kept, in the agent's order.
      EXPECT_EQ(common::to_compact((*result)["result"]),
                R"({"resolutions":[{"action":"manual","content":"x","path":"a.txt"},{"action":"source","content":null,"path":"a.txt","sourceCommit":"c"}],"summaryText":"s"})");
      EXPECT_TRUE(json_read::read<SynthesizeMergeResolutionsResponse>((*result)["result"]));
    } else {
      EXPECT_EQ(outcome->exit_code, 1);
      EXPECT_FALSE(outcome->first("result"));
      ASSERT_TRUE(outcome->first("status")) << outcome->dump();
      EXPECT_EQ((*outcome->first("status"))["message"], c.failure);
    }
  }
}

TEST_F(MergeReviewRunnerScript, TheAgentRunsInTheRunnersGroupWithTheUsersWordsAndThePromptLast) {
  agent_answering(R"({"issues":[]})");
  auto outcome = run(review_config({"claude", std::nullopt, "--effort \"very high\" 'a b' c\\ d", "-p", "model-1"}));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 0) << outcome->dump();
  // The answer had no summary, so the message is made from the number of issues.
  EXPECT_EQ((*outcome->first("status"))["message"], "The review found 0 issues.");
  const std::string argv = read(dir / "agent-argv");
  const std::string prefix = "--cwd\n" + workspace.worktree_path + "\n--model\nmodel-1\n--effort\nvery high\na b\nc d\n-p\n";
  EXPECT_TRUE(argv.starts_with(prefix)) << argv;
  EXPECT_NE(argv.find(".quillbay/merge-review-input.json"), std::string::npos) << "the prompt names the input file";
  // Sharing the group means that ending the runner's group ends the agent too.
  EXPECT_EQ(std::stoi(read(dir / "agent-pgid")), runner_pid) << "the agent runs in the runner's process group";

  const std::pair<std::optional<std::string>, std::optional<std::string>> refused[] = {
      {"--x \"open", std::nullopt}, {std::nullopt, "two words"}, {std::nullopt, "p"}};
  const char* messages[] = {"Invalid cliArgs: unterminated double quote",
                            "Invalid promptFlag: \"two words\" must be one word beginning with \"-\"",
                            "Invalid promptFlag: \"p\" must be one word beginning with \"-\""};
  for (size_t i = 0; i < std::size(refused); ++i) {
    auto failed = run(review_config({"claude", std::nullopt, refused[i].first, refused[i].second, std::nullopt}));
    // The start itself succeeds here: the bad words are found by the script, which reports them in
    // a status event and exits with 1.
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->exit_code, 1);
    ASSERT_TRUE(failed->first("status")) << failed->dump();
    EXPECT_EQ((*failed->first("status"))["message"], messages[i]);
  }
}

}  // namespace
