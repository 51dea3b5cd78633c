// The two ledger commands, driven through the headless harness as the page would call them.
#include <gtest/gtest.h>

#include "db/journal/journal.h"
#include "db/payload/tool_output.h"
#include "ledger_fixture.h"
#include "support/run_command.h"

using common::Json;

class LedgerCommands : public ledger_test::LedgerFixture {
 protected:
  // Runs the harness as a separate process on the fixture's data directory, so it sees what the
  // test has already committed through its own store. The arguments travel as one JSON text on the
  // command line.
  test_support::CommandResult invoke(const std::string& command, const Json& args) {
    return test_support::run_command({QB_INVOKE_PATH, "--data-dir", dir.path().string(), command, args.dump()}, {},
                                     {{"HOME", dir.path().string()}});
  }
};

TEST_F(LedgerCommands, LedgerAndReplayThroughTheHarness) {
  admit("r1", "n1");
  std::string long_output(300'000, 'y');
  std::string payload = Json{{"type", "tool_output_delta"}, {"delta", long_output}}.dump();
  ASSERT_TRUE(
      db::journal::append_agent_run_event(*store, "r1", "n1", "tool_output_delta", std::nullopt, std::nullopt, payload));

  // A node without a run is an answer and not an error: exit code 0 and a JSON null.
  auto unknown = invoke("get_agent_run_ledger", {{"assistantNodeId", "nobody"}});
  EXPECT_EQ(unknown.exit_code, 0) << unknown.err;
  EXPECT_EQ(unknown.out, "null\n");

  auto ledger = invoke("get_agent_run_ledger", {{"assistantNodeId", "n1"}});
  ASSERT_EQ(ledger.exit_code, 0) << ledger.err;
  Json row = Json::parse(ledger.out);
  EXPECT_EQ(row["runId"], "r1");
  // Admission wrote event 1 and the append above event 2.
  EXPECT_EQ(row["lastSeq"], 2);

  auto missing = invoke("replay_agent_run_events", Json::object());
  EXPECT_EQ(missing.exit_code, 1);
  // Searches for the message inside the error output, so other text around it does not matter.
  EXPECT_NE(missing.err.find("invalid args `runId` for command `replay_agent_run_events`: command "
                             "replay_agent_run_events missing required key runId"),
            std::string::npos)
      << missing.err;

  // Without afterSeq the replay starts at the first event.
  auto whole = invoke("replay_agent_run_events", {{"runId", "r1"}});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  Json events = Json::parse(whole.out);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["seq"], 1);
  // The payload crosses as a string holding JSON, so it takes a second parse to reach delta, which
  // comes back shortened.
  ASSERT_TRUE(events[1]["payload"].is_string());
  EXPECT_EQ(Json::parse(events[1]["payload"].get<std::string>())["delta"], tool_output::bound_tool_output(long_output));

  // afterSeq is exclusive, so asking after the last event gives an empty array, not null.
  auto after = invoke("replay_agent_run_events", {{"runId", "r1"}, {"afterSeq", 2}});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(Json::parse(after.out), Json::array());
}

TEST_F(LedgerCommands, ReplayAnswersAPayloadNestedTooDeepToParseAsStored) {
  // The brackets nest 150,000 deep inside a valid object. No run is admitted, as the journal does
  // not need a ledger row.
  const std::string deep = R"({"toolOutput":)" + std::string(150'000, '[') + std::string(150'000, ']') + "}";
  ASSERT_TRUE(db::journal::append_agent_run_event(*store, "deep", "n", "tool_result", std::nullopt, std::nullopt, deep));
  auto replay = invoke("replay_agent_run_events", {{"runId", "deep"}});
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  Json events = Json::parse(replay.out);
  ASSERT_EQ(events.size(), 1u);
  // The outer parse copes because the deep text is only a string value inside the reply.
  EXPECT_EQ(events[0]["payload"], deep);
}
