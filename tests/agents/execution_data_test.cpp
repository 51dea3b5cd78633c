/*
 * Checks the lookups that read ids and meta text from a node's execution data, and the update of
 * the local session row. The lookups need only a Json value and run as plain tests. The session
 * update runs against the fixture's store, once open and once closed.
 */
#include "agents/execution_data.h"

#include <gtest/gtest.h>

#include "run_events_fixture.h"

namespace {

using common::Json;
using run_events_test::RunEventsFixture;

TEST(AgentExecutionData, TheFirstPresentKeyDecidesAndBlankTextCountsAsNone) {
  struct Case {
    Json data;
    std::optional<std::string> parent;
  };
  const std::vector<Case> cases = {
      {{{"parentId", "p1"}, {"parent_id", "p2"}}, "p1"},
      {{{"parentId", nullptr}, {"parent_id", "p2"}}, std::nullopt},  // a present null blocks
      {{{"parent_id", " p2 "}}, " p2 "},                              // answered as stored
      {{{"parentId", " \t"}}, std::nullopt},
      {{{"parentId", 7}}, std::nullopt},
      {Json::array({"parentId"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agents::parent_id_from_execution_data(c.data), c.parent) << c.data;

  // With both spellings present workspace_id wins here, whereas parentId wins over parent_id in
  // the cases above.
  EXPECT_EQ(agents::workspace_id_from_execution_data(Json{{"workspace_id", "w1"}, {"workspaceId", "w2"}}), "w1");
  EXPECT_EQ(agents::workspace_id_from_execution_data(Json{{"workspaceId", "w2"}}), "w2");
  // Only the "meta" object is searched. A meta that is plain text, or the same key at the top
  // level, gives no value.
  EXPECT_EQ(agents::string_from_execution_meta(Json{{"meta", {{"branch", "b"}}}}, "branch"), "b");
  EXPECT_EQ(agents::string_from_execution_meta(Json{{"meta", "branch"}}, "branch"), std::nullopt);
  EXPECT_EQ(agents::string_from_execution_meta(Json{{"branch", "b"}}, "branch"), std::nullopt);
}

class AgentSessionStatus : public RunEventsFixture {};

TEST_F(AgentSessionStatus, SetsTheSessionRowAndOnlyLogsAFailure) {
  agents::update_local_session_status(store.get(), "node-1", "running", std::string("/repo"));
  EXPECT_EQ(store->read([](db::ReadTx& tx) -> Result<std::string> {
                 auto stmt = TRY(tx.conn().prepare("SELECT status || '|' || repo_path FROM session_status"));
                 TRY(stmt.step());
                 return stmt.text(0);
               }).value(),
            "running|/repo");

  // Closing the store makes the next update fail. The call must still return normally and leave
  // the error only in the log.
  ASSERT_TRUE(store->close());
  testing::internal::CaptureStderr();
  agents::update_local_session_status(store.get(), "node-1", "completed", std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[RCSTRM] local_session_status_update_failed session_id=node-1 status=completed err=The store is "
                     "closed."),
            std::string::npos)
      << err;
}

}  // namespace
