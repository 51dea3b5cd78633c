// The start-up timeline repair batch and the runtime activity stamp, on seeded stores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reconcile_fixture.h"

namespace {

// Seeds node rows and journal events as raw SQL, runs a database function through the fixture's
// write, and compares the resulting rows as exact text. The first group covers a batch that
// rebuilds a node's execution data from its journal and stores it in both the payload and its own
// column. The node and event helpers build SQL text, so nothing is stored until seed runs the
// joined string. Those tests call the batch more than once, because a repaired node has to drop
// out of the selection. The second group stamps an event's time and type onto existing rows.
class TimelineRepair : public reconcile_test::StoreFixture {
 protected:
  // The payload and execution_data arguments are spliced in as SQL expressions, so a caller passes
  // its own quotes or a bare NULL, while id is quoted here. The default local_updated_at of 7 is a
  // recognizable value for checking that a repair leaves that column alone.
  std::string node(const std::string& id, const std::string& payload, const std::string& execution_data = "NULL",
                   int64_t local_updated_at = 7) {
    return "INSERT INTO local_nodes (id, workspace_id, role, content, status, execution_data_json, payload_json, "
           "created_at, updated_at, local_updated_at) VALUES ('" + id + "', 'w', 'assistant', '', 'completed', " +
           execution_data + ", " + payload + ", 'C', 'U', " + std::to_string(local_updated_at) + ");\n";
  }
  // Unlike in node, the payload is quoted here, so it must not contain a single quote. The
  // timestamp column is set to 1, a value that appears in none of the expected timelines: entry
  // times come from the payload or from a fallback.
  std::string event(const std::string& node_id, int seq, const std::string& type, const std::string& payload) {
    return "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp) VALUES ('r-" +
           node_id + "', '" + node_id + "', " + std::to_string(seq) + ", '" + type + "', '" + payload + "', 1);\n";
  }
  // A failed write is recorded as a test failure and then counted as 0. EXPECT is needed here
  // because ASSERT returns without a value, which does not compile in a function returning
  // uint64_t.
  uint64_t repair(uint32_t limit) {
    auto written = write(db::reconcile::repair_legacy_local_node_timelines, limit);
    EXPECT_TRUE(written) << written.error();
    return written ? *written : 0;
  }
};

TEST_F(TimelineRepair, RebuildsTimelinesFromTheJournal) {
  // The first node already has a timeline, but one without tool entries, so it is still repaired:
  // its stored message stays first and the journal's own message event is not added. The third has
  // execution data without a timeline, whose other keys have to survive.
  seed(node("messages", R"('{"content":"hi","execution_data":{"timeline":[{"type":"message","content":"hi"}]}}')") +
       event("messages", 1, "tool_use", R"({"type":"tool_use","name":"bash","input":{"cmd":"ls"},"id":"t1","timestamp":1000})") +
       event("messages", 2, "message", R"({"type":"message","content":"ignored"})") +
       event("messages", 3, "tool_result", R"({"type":"tool_result","tool_name":"bash","output":"a.txt","is_error":true,"tool_use_id":"t1"})") +
       node("deltas", R"('{}')") +
       event("deltas", 1, "tool_output_delta", R"({"tool_use_id":"t1","delta":"before its tool use"})") +
       event("deltas", 2, "tool_use", R"({"name":"bash","id":"t1","timestamp":5})") +
       event("deltas", 3, "tool_output_delta", R"({"tool_use_id":"t1","delta":"abc"})") +
       event("deltas", 4, "tool_output_delta", R"({"tool_use_id":"other","delta":"nobody"})") +
       event("deltas", 5, "tool_output_delta", R"({"tool_use_id":"t1","delta":"XYZ"})") +
       node("stderr", R"('{"execution_data":{"meta":{"run":1}}}')") +
       event("stderr", 1, "stderr", R"({"data":"oops","timestamp":9})") +
       event("stderr", 2, "thinking", R"({"thinking":"hmm","timestamp":10})"));

  // The result counts nodes written, not events read: ten events yield 3.
  EXPECT_EQ(repair(100), 3u);
  // Each written payload's execution data is mirrored into its column; nothing else moves.
  EXPECT_EQ(query("SELECT id, json_extract(payload_json, '$.execution_data') = execution_data_json, local_updated_at "
                  "FROM local_nodes ORDER BY id"),
            "deltas|1|7\nmessages|1|7\nstderr|1|7\n");
  // Rebuilt entries have their keys in sorted order, and the comparison is on exact text, so a
  // change in key order fails here too. The tool_result event has no timestamp and gets
  // 1700000000000, the millisecond form of the 1700000000 seen in the runtime activity test.
  EXPECT_EQ(query("SELECT json_extract(payload_json, '$.execution_data.timeline') FROM local_nodes WHERE id = 'messages'"),
            R"([{"content":"hi","type":"message"},)"
            R"({"commandActions":null,"providerItem":null,"provider_item_id":"t1","timestamp":1000,"toolInput":{"cmd":"ls"},"toolName":"bash","toolUseId":"t1","type":"tool_use"},)"
            R"({"isError":true,"timestamp":1700000000000,"toolName":"bash","toolOutput":"a.txt","toolUseId":"t1","type":"tool_result"}])"
            "\n");
  // Output deltas are appended to the tool_use entry with the same id, so "abc" and "XYZ" become
  // "abcXYZ". The delta at seq 1 comes before its tool use and the one for "other" matches no
  // entry, so both are dropped.
  EXPECT_EQ(query("SELECT json_extract(payload_json, '$.execution_data.timeline') FROM local_nodes WHERE id = 'deltas'"),
            R"([{"commandActions":null,"providerItem":null,"provider_item_id":"t1","timestamp":5,"toolInput":null,"toolName":"bash","toolOutput":"abcXYZ","toolUseId":"t1","type":"tool_use"}])"
            "\n");
  // A stderr event becomes an entry of type error with its data as content. The trailing 1 is
  // meta.run, which shows that the timeline is added to the existing execution data rather than
  // replacing it.
  EXPECT_EQ(query("SELECT json_extract(execution_data_json, '$.timeline'), json_extract(execution_data_json, '$.meta.run') "
                  "FROM local_nodes WHERE id = 'stderr'"),
            R"([{"content":"oops","timestamp":9,"type":"error"},{"content":"hmm","isDelta":false,"timestamp":10,"type":"thinking"}]|1)"
            "\n");
  // Repaired nodes leave the selection.
  EXPECT_EQ(repair(100), 0u);
}

TEST_F(TimelineRepair, StoredTimelineWinsAndRegisteredArtifactsReturn) {
  seed(node("n", R"('{"content":"x"}')", R"('{"timeline":[{"type":"thinking","content":"stored"}]}')") +
       event("n", 1, "tool_use", R"({"name":"from journal","id":"t"})") +
       event("n", 2, "artifact_registered", R"({"artifact":{"id":"a","title":"first"}})") +
       event("n", 3, "artifact_registered", R"({"artifact":"not an object"})") +
       event("n", 4, "artifact_registered", R"({"artifact":{"id":"a","title":"second"}})"));
  // The timeline already in the column is kept, so the journal's tool_use is not added to it.
  // Artifacts are keyed by id: "second" replaces "first" under id a, and the event whose artifact
  // is a string is skipped, leaving one.
  EXPECT_EQ(repair(100), 1u);
  EXPECT_EQ(query("SELECT json_extract(execution_data_json, '$.timeline[0].content'), "
                  "json_array_length(execution_data_json, '$.timeline'), "
                  "json_array_length(execution_data_json, '$.artifacts'), "
                  "json_extract(execution_data_json, '$.artifacts[0].title') FROM local_nodes"),
            "stored|1|1|second\n");
  EXPECT_EQ(repair(100), 0u);
}

TEST_F(TimelineRepair, BatchTakesTheLeastRecentlyUpdatedVisibleNodesUpToItsLimit) {
  const std::string plain = R"('{"content":"x"}')";
  // Insertion order differs from local_updated_at order, so a batch that followed row order would
  // pick the wrong nodes. The hidden, insight and no-journal nodes have time 0 and would come
  // first if they were eligible.
  std::string sql = node("third", plain, "NULL", 3) + node("first", plain, "NULL", 1) + node("second", plain, "NULL", 2) +
                    node("hidden", R"('{"execution_data":{"meta":{"quillbay_hidden_node":true}}}')", "NULL", 0) +
                    node("insight", R"('{"execution_data":{"meta":{"quillbay_insight_run":1}}}')", "NULL", 0) +
                    node("no-journal", plain, "NULL", 0);
  for (const char* id : {"third", "first", "second", "hidden", "insight"})
    sql += event(id, 1, "tool_use", R"({"name":"bash","id":"t"})");
  seed(sql);

  // A limit of 0 writes nothing; it does not mean unlimited.
  EXPECT_EQ(repair(0), 0u);
  EXPECT_EQ(repair(2), 2u);
  // The plain nodes start with a NULL column, so a non-NULL one marks a repaired node. The inner
  // query does the sorting because group_concat has no order of its own here.
  const std::string repaired = "SELECT group_concat(id, ',') FROM (SELECT id FROM local_nodes "
                               "WHERE execution_data_json IS NOT NULL ORDER BY id)";
  EXPECT_EQ(query(repaired), "first,second\n");
  EXPECT_EQ(repair(2), 1u);
  EXPECT_EQ(query(repaired), "first,second,third\n");
  EXPECT_EQ(repair(100), 0u);
}

TEST_F(TimelineRepair, PayloadAheadOfItsColumnIsWrittenSoItLeavesTheSelection) {
  // The payload already holds a structured timeline, the column none: without writing the column
  // the node would be selected, and skipped, at every start.
  seed(node("ahead", R"('{"execution_data":{"timeline":[{"type":"tool_use","toolName":"bash"}]}}')",
            R"('{"timeline":[]}')", 0) +
       event("ahead", 1, "tool_use", R"({"name":"bash","id":"t"})") +
       node("behind", R"('{"content":"x"}')", "NULL", 1) + event("behind", 1, "tool_use", R"({"name":"bash","id":"t"})"));
  // With a limit of 1, "ahead" takes the single slot because its time 0 sorts before the 1 of
  // "behind". If it stayed selected, "behind" would not be reached by later batches of this size.
  EXPECT_EQ(repair(1), 1u);
  EXPECT_EQ(query("SELECT json_extract(execution_data_json, '$.timeline[0].toolName') FROM local_nodes WHERE id = 'ahead'"),
            "bash\n");
  EXPECT_EQ(repair(1), 1u);  // the next batch reaches the other node
  EXPECT_EQ(query("SELECT count(*) FROM local_nodes WHERE execution_data_json LIKE '%tool_use%'"), "2\n");
}

class RuntimeActivity : public reconcile_test::StoreFixture {};

TEST_F(RuntimeActivity, StampsEventTimeTypeAndTerminalStatusInPlace) {
  // The rows cover the stored shapes a stamp can meet: no JSON at all, a column that does not
  // parse, a payload whose execution_data is a string, an existing terminal status, and a deleted
  // row.
  seed(R"sql(
INSERT INTO local_nodes (id, workspace_id, role, content, status, execution_data_json, payload_json, created_at,
                         updated_at, deleted_at, local_updated_at) VALUES
  ('null-payload', 'w', 'assistant', '', 'running', NULL, NULL, 'C', 'U', NULL, 1),
  ('odd-execution', 'w', 'assistant', '', 'running', 'not json', '{"execution_data":"text","keep":1}', 'C', 'U', NULL, 1),
  ('with-status', 'w', 'assistant', '', 'running', '{"last_terminal_status":"old","x":1}',
   '{"execution_data":{"last_terminal_status":"old"}}', 'C', 'U', NULL, 1),
  ('deleted', 'w', 'assistant', '', 'running', NULL, NULL, 'C', 'U', 'D', 1);
)sql");
  const std::string at = "2025-01-31T09:15:02.123Z";
  ASSERT_TRUE(write(db::reconcile::update_local_node_runtime_activity, "null-payload", at, "tool_use", std::nullopt));
  ASSERT_TRUE(write(db::reconcile::update_local_node_runtime_activity, "odd-execution", at, "thinking", std::nullopt));
  ASSERT_TRUE(write(db::reconcile::update_local_node_runtime_activity, "with-status", at, "stop", std::string("completed")));
  // Stamping a deleted or an unknown node changes no row, yet the call still succeeds.
  ASSERT_TRUE(write(db::reconcile::update_local_node_runtime_activity, "deleted", at, "stop", std::nullopt));
  ASSERT_TRUE(write(db::reconcile::update_local_node_runtime_activity, "missing", at, "stop", std::nullopt));
  // Existing keys keep their place and new ones are appended, so x stays ahead of last_event_at.
  // The unparsable column is replaced by a fresh object, while the string execution_data in the
  // payload is left as it is. Without a terminal status no such key is added. NULL prints as "-",
  // as the deleted row shows.
  EXPECT_EQ(query("SELECT id, payload_json, execution_data_json, local_updated_at FROM local_nodes ORDER BY id"),
            "deleted|-|-|1\n"
            "null-payload|{\"last_event_at\":\"" + at + "\",\"execution_data\":{\"last_event_at\":\"" + at +
                "\",\"latest_event_type\":\"tool_use\"}}|{\"last_event_at\":\"" + at +
                "\",\"latest_event_type\":\"tool_use\"}|1700000000\n"
            "odd-execution|{\"execution_data\":\"text\",\"keep\":1,\"last_event_at\":\"" + at +
                "\"}|{\"last_event_at\":\"" + at + "\",\"latest_event_type\":\"thinking\"}|1700000000\n"
            "with-status|{\"execution_data\":{\"last_terminal_status\":\"completed\",\"last_event_at\":\"" + at +
                "\",\"latest_event_type\":\"stop\"},\"last_event_at\":\"" + at +
                "\"}|{\"last_terminal_status\":\"completed\",\"x\":1,\"last_event_at\":\"" + at +
                "\",\"latest_event_type\":\"stop\"}|1700000000\n");
}

}  // namespace
