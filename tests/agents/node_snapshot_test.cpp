// The final assistant node written from a run's snapshot, and its AI label.
#include "agents/node_snapshot.h"

#include <gtest/gtest.h>

namespace {

using common::Json;

TEST(AgentNodeSnapshot, PayloadFromTheSnapshot) {
  agents::AgentRunSnapshot s;
  s.assistant_node_id = "A";
  s.status = "completed";
  s.content = "done";
  s.parent_commit = "p";
  s.output_commit_sha = "c";
  s.total_tokens = 7;
  // Mixes snake_case and camelCase keys, at the top level and under "meta", with blank values
  // placed ahead of usable ones to exercise the fallbacks.
  s.execution_data = Json{{"workspace_id", "ws"},
                          {"parent_id", "U"},
                          {"agentId", "  "},
                          {"baseSelectedFromNodeId", "B"},
                          {"meta", {{"llmModel", " "}, {"provider_model", " gpt "}, {"provider", "openai"},
                                    {"selected_agent_id", "agent-9"}, {"ai_label", "Retry uploads"}}}};
  Json payload = agents::local_node_snapshot_payload(s, 1234).value();
  EXPECT_EQ(payload["workspaceId"], "ws");
  EXPECT_EQ(payload["parentId"], "U");
  EXPECT_EQ(payload["llmModel"], " gpt ");  // blank "llmModel" counts as absent; kept as stored
  EXPECT_EQ(payload["llmProvider"], "openai");
  // The top-level "agentId" holds only spaces, so the id comes from "selected_agent_id" in "meta".
  EXPECT_EQ(payload["agent_id"], "agent-9");
  EXPECT_EQ(payload["base_selected_from_node_id"], "B");
  EXPECT_EQ(payload["aiLabel"], "Retry uploads");
  // The time passed in as the number 1234 is written as text.
  EXPECT_EQ(payload["updatedAt"], "1234");
  EXPECT_EQ(payload["totalTokens"], 7);
  // Fields the snapshot leaves unset read as null, not as 0 or an empty text.
  EXPECT_TRUE(payload["promptTokens"].is_null());
  EXPECT_TRUE(payload["git_branch_name"].is_null());
  EXPECT_EQ(payload["output_commit_sha"], "c");
  // The fallbacks shape only the payload's own fields; the execution data goes through unchanged,
  // blank entries included.
  EXPECT_EQ(payload["execution_data"], s.execution_data);

  // The first present workspace key decides, even when it is not a text.
  s.execution_data = Json{{"workspace_id", 5}, {"workspaceId", "ws"}};
  EXPECT_EQ(agents::local_node_snapshot_payload(s, 0).error(),
            "Cannot persist local authoritative node without workspace id.");
}

TEST(AgentNodeSnapshot, AiLabels) {
  auto label = [](Json value) { return agents::ai_label_from_execution_data(Json{{"meta", {{"ai_label", value}}}}); };
  EXPECT_EQ(label("```\ncode\n```\nRetry the upload"), "Retry the upload");
  // A fence that is never closed drops everything after it.
  EXPECT_EQ(label("Keep this\n```\nlost\nalso lost"), "Keep this");
  EXPECT_EQ(label(std::string(200, 'x')), std::string(80, 'x'));
  // Punctuation alone leaves no label, rather than an empty one.
  EXPECT_EQ(label("..--.."), std::nullopt);
  EXPECT_EQ(label(5), std::nullopt);
  // The camelCase key works too: outer spaces, quotes and the final full stop go, and the tab
  // becomes a space.
  EXPECT_EQ(agents::ai_label_from_execution_data(Json{{"meta", {{"aiLabel", " \"Fix\tit.\" "}}}}), "Fix it");
}

}  // namespace
