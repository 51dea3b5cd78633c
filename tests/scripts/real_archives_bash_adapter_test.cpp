// The shell adapter script run by the managed node of the real archives: the prompt runs with bash in
// the working directory, its output arrives as events, and the one "provider_stop" follows the exit code.
// Standard input stays open throughout, as the application's control channel does.
#include <gtest/gtest.h>

#include "scripts/script_harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using script_harness::ScriptChild;

// Runs the shell adapter as a child process and checks the event lines it prints. The node install
// is looked up once per suite; each test then gets its own temporary folder, and start builds the
// command line with the test's arguments after the script. The parameterised suite checks output,
// status and exit code for a table of shell scripts, while the single tests cover steering during
// a run and a flag without its value.
class BashAdapter : public ::testing::Test {
 protected:
  static inline fs::path node;
  static inline std::string skip, failure;
  static void SetUpTestSuite() { node = script_harness::real_install("node", &skip, &failure); }
  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    fs::create_directories(tmp / "work");
  }
  std::unique_ptr<ScriptChild> start(std::vector<std::string> args) {
    std::vector<std::string> argv{(node / "bin/node").string(), script_harness::script_source("bash-adapter.cjs").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ScriptChild>(argv, std::map<std::string, std::optional<std::string>>{}, tmp / "work");
  }
  test_support::TempDir tmp;
};

struct Case {
  std::string name;
  std::string script;
  int exit_code;
  std::string status;
  std::string output;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BashAdapterRuns : public BashAdapter, public ::testing::WithParamInterface<Case> {};

TEST_P(BashAdapterRuns, ReportsTheOutputAndStopsByTheExitCode) {
  const Case& c = GetParam();
  // The shell script comes last, as the prompt. The unknown flag and its value must be passed
  // over; the command check below would show it if either leaked into the prompt.
  auto child = start({"--unknown", "value", "--model", "m", "--permission-mode", "full-access", "--node-id", "n1", c.script});
  // This is the adapter's own exit code: the case whose script exits with 3 expects 1.
  ASSERT_EQ(child->wait(std::chrono::seconds(60)), c.exit_code) << child->stderr_text();
  auto lines = child->lines();
  script_harness::expect_event_lines(lines);
  auto use = script_harness::events_of(lines, "tool_use");
  ASSERT_EQ(use.size(), 1u);
  EXPECT_EQ(use[0]["toolInput"]["command"], c.script);
  std::string streamed;
  // Output may be cut into deltas at any point, so only the joined text is compared.
  for (const auto& d : script_harness::events_of(lines, "tool_output_delta")) streamed += d["delta"].get<std::string>();
  EXPECT_EQ(streamed, c.output);
  auto result = script_harness::events_of(lines, "tool_result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["toolOutput"], c.output);
  EXPECT_EQ(result[0]["isError"], c.exit_code != 0);
  auto stops = script_harness::events_of(lines, "provider_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(json::parse(lines.back())["type"], "provider_stop");
  EXPECT_EQ(stops[0]["provider_status"], c.status);
  EXPECT_EQ(script_harness::events_of(lines, "error").size(), c.exit_code ? 1u : 0u);
}

// The sleep in the first case gives "hi" on standard output time to arrive before "there" on
// standard error; without it the order of the two streams would be open.
INSTANTIATE_TEST_SUITE_P(Scripts, BashAdapterRuns,
                         ::testing::Values(Case{"succeeds", "echo hi; sleep 0.2; echo there >&2", 0, "completed", "hi\nthere\n"},
                                           Case{"fails", "echo partial; exit 3", 1, "failed", "partial\n"},
                                           Case{"no_output", "true", 0, "completed", ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(BashAdapter, RunsInTheWorkingDirectoryAndRefusesSteering) {
  auto child = start({"echo started; sleep 2; pwd"});
  // Steers only once output shows the shell running; the two-second sleep keeps it alive while the
  // refusal comes back.
  ASSERT_TRUE(child->wait_for("tool_output_delta"));
  child->write_line(R"({"content":"stop that","control_type":"steer","idempotency_key":"k","timestamp":1,"type":"steer_agent_run"})");
  auto refused = child->wait_for("provider_steer_failed");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["idempotency_key"], "k");
  ASSERT_EQ(child->wait(std::chrono::seconds(60)), 0);
  auto stops = script_harness::events_of(child->lines(), "provider_stop");
  ASSERT_EQ(stops.size(), 1u);
  // canonical resolves links in the temporary path, so that it matches the directory pwd prints.
  EXPECT_NE(stops[0]["final_content"].get<std::string>().find(fs::canonical(tmp / "work").string()), std::string::npos);
}

TEST_F(BashAdapter, AFlagWithoutItsValueFailsAtOnce) {
  // The last argument counts as the prompt, which leaves --node-id without a value. The two
  // expected lines are the error and the stop, so there is no tool_use and the prompt was not run.
  auto child = start({"--node-id", "echo never"});
  ASSERT_EQ(child->wait(std::chrono::seconds(30)), 1);
  auto lines = child->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["content"], "Missing value for --node-id");
  EXPECT_EQ(json::parse(lines[1])["provider_status"], "failed");
}

}  // namespace
