/*
 * Checks what a node upsert writes and what it sets off elsewhere. The payload is parsed, spread
 * over the columns of local_nodes and stored again as sorted JSON; on a conflict some columns keep
 * their old value. The same write can claim a thread for its first user message, name the thread
 * from a reply, and fill a missing timeline from the run journal, so the order of the upserts
 * matters in those tests. The title and controller rules are also tested directly on payloads.
 */
#include <gtest/gtest.h>

#include "db/nodes/payload_columns.h"
#include "nodes_fixture.h"

namespace {

using common::Json;
using nodes_test::StoreFixture;

class NodeUpsert : public StoreFixture {
 protected:
  std::string column(const std::string& node, const std::string& name) {
    return scalar("SELECT " + name + " FROM local_nodes WHERE id = '" + node + "'");
  }
};

TEST_F(NodeUpsert, ColumnsComeFromTheKeyTable) {
  // Most columns read one or two exact spellings, so parent_id or gitBranchName fills nothing.
  // Numbers must be whole and fit a signed 64-bit column: 1.5 and 18446744073709551615 give NULL.
  // A missing or non-text time falls back to the clock in milliseconds, while local_updated_at is
  // in seconds. A blank controller at the top level lets the one in meta through, trimmed.
  struct Case {
    const char* payload;
    const char* column;
    const char* expected;
  } cases[] = {
      {R"({"thread_id":"t2"})", "thread_id", "t2"},
      {R"({"threadId":null,"thread_id":"t2"})", "thread_id", "NULL"},  // a present first key hides the second
      {R"({"threadId":5,"thread_id":"t2"})", "thread_id", "NULL"},
      {R"({"parentId":""})", "parent_id", ""},
      {R"({"parent_id":"p"})", "parent_id", "NULL"},
      {R"({})", "role", "assistant"},
      {R"({"role":1})", "role", "assistant"},
      {R"({"role":"user"})", "role", "user"},
      {R"({})", "content", ""},
      {R"({"status":"running"})", "status", "running"},
      {R"({"execution_data":null})", "execution_data_json", "null"},
      {R"({"executionData":{"a":1}})", "execution_data_json", "NULL"},
      {R"({"execution_data":{"b":1,"a":[{"d":1,"c":2}]}})", "execution_data_json", R"({"a":[{"c":2,"d":1}],"b":1})"},
      {R"({"promptTokens":-12})", "prompt_tokens", "-12"},
      {R"({"completionTokens":1.5})", "completion_tokens", "NULL"},
      {R"({"totalTokens":18446744073709551615})", "total_tokens", "NULL"},
      {R"({"prompt_tokens":3})", "prompt_tokens", "NULL"},
      {R"({"baseCommitSha":"c1"})", "base_commit_sha", "c1"},
      {R"({"base_commit_sha":null,"baseCommitSha":"c1"})", "base_commit_sha", "NULL"},
      {R"({"outputCommitSha":"c2"})", "output_commit_sha", "c2"},
      {R"({"baseSelectedFromNodeId":"n0"})", "base_selected_from_node_id", "n0"},
      {R"({"gitBranchName":"b"})", "git_branch_name", "NULL"},
      {R"({"git_branch_name":"b"})", "git_branch_name", "b"},
      {R"({})", "created_at", "1700000000000"},
      {R"({"createdAt":"2024-05-01T10:00:00Z"})", "created_at", "2024-05-01T10:00:00Z"},
      {R"({"updatedAt":17})", "updated_at", "1700000000000"},
      {R"({})", "local_updated_at", "1700000000"},
      {R"({"controlled_by_node_id":"  ","execution_data":{"meta":{"controlledBy":"  n9 "}}})",
       "controlled_by_node_id", "n9"},
      {R"({"z":1,"a":{"y":"\u00e9","b":[{"d":1,"c":2}]}})", "payload_json",
       "{\"a\":{\"b\":[{\"c\":2,\"d\":1}],\"y\":\"\xc3\xa9\"},\"z\":1}"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh id per case keeps the conflict rules out of it: on a reused id, a thread or commit
    // from an earlier case would survive and hide a NULL.
    std::string node = "n" + std::to_string(i++);
    upsert(node, c.payload);
    EXPECT_EQ(column(node, c.column), c.expected) << c.payload;
  }
}

TEST_F(NodeUpsert, ConflictKeepsThreadOutputCommitCreationAndTombstone) {
  // Sets every field whose fate differs on a second write; the SQL after it adds the ones that the
  // payload does not carry.
  upsert("n1", R"({"role":"assistant","threadId":"t1","parentId":"p1","base_commit_sha":"b1",
                  "output_commit_sha":"o1","createdAt":"c-first","updatedAt":"u-first","content":"one"})");
  exec_script("UPDATE local_nodes SET deleted_at = 'gone', server_ack_at = '123', server_version = 'v1' WHERE id = 'n1'");
  clock->advance_millis(5000);
  // Leaves out the thread, parent and both commits, and changes the workspace, so each column
  // shows whether absence keeps or clears it.
  upsert("n1", R"({"role":"assistant","createdAt":"c-second","updatedAt":"u-second","content":"two"})", "w2");

  EXPECT_EQ(column("n1", "thread_id"), "t1");
  EXPECT_EQ(column("n1", "output_commit_sha"), "o1");
  // Unlike the thread and the output commit, the base commit and the parent follow the new
  // payload, and its silence clears them.
  EXPECT_EQ(column("n1", "base_commit_sha"), "NULL");
  EXPECT_EQ(column("n1", "parent_id"), "NULL");
  EXPECT_EQ(column("n1", "created_at"), "c-first");
  EXPECT_EQ(column("n1", "updated_at"), "u-second");
  EXPECT_EQ(column("n1", "content"), "two");
  EXPECT_EQ(column("n1", "workspace_id"), "w2");
  // The upsert does not bring a deleted node back, nor does it reset what the server has
  // confirmed.
  EXPECT_EQ(column("n1", "deleted_at"), "gone");
  EXPECT_EQ(column("n1", "server_ack_at"), "123");
  EXPECT_EQ(column("n1", "server_version"), "v1");
  // 5000 milliseconds on the clock are five seconds here, 1700000000 + 5.
  EXPECT_EQ(column("n1", "local_updated_at"), "1700000005");
  // A tombstoned node stays out of the reads.
  EXPECT_FALSE(read(db::nodes::get_local_node_payload, "n1").value());
  EXPECT_TRUE(read(db::nodes::list_local_nodes_for_workspace, "w2").value().empty());
}

TEST_F(NodeUpsert, PayloadThatIsNotAnObjectIsRefusedAndWritesNothing) {
  upsert("n1", R"({"role":"user","content":"keep me"})");
  const std::string before = column("n1", "payload_json");
  // The brackets are balanced, so the refusal can come from the depth alone and not from malformed
  // text.
  const std::string deep = R"({"execution_data":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  struct Case {
    const char* payload;
    const char* error_start;
  } cases[] = {
      {"not json", "Invalid local node payload: "},
      {"", "Invalid local node payload: "},
      {"null", "Invalid local node payload: invalid type: null, expected a map"},
      {"[1,2]", "Invalid local node payload: invalid type: sequence, expected a map"},
      {"\"text\"", "Invalid local node payload: invalid type: string \"text\", expected a map"},
      // Nested far deeper than any parse accepts: refused by the parse, never walked.
      {deep.c_str(), "Invalid local node payload: recursion limit exceeded at line 1 column "},
  };
  // Every bad payload is aimed at the existing n1, so one comparison after the loop proves that
  // none of them touched the row.
  for (const auto& c : cases) {
    auto status = write(db::nodes::upsert_local_node, "n1", "w1", c.payload);
    ASSERT_FALSE(status) << c.payload;
    EXPECT_TRUE(status.error().starts_with(c.error_start)) << status.error();
    // The prefix alone would satisfy the first two cases; some detail from the parser has to
    // follow it.
    EXPECT_GT(status.error().size(), std::string_view("Invalid local node payload: ").size());
  }
  EXPECT_EQ(column("n1", "payload_json"), before);
  EXPECT_FALSE(write(db::nodes::upsert_local_node, "n2", "w1", "[]"));
  // A refused payload for a new id leaves no row behind.
  EXPECT_EQ(column("n2", "id"), "<none>");
}

class ThreadClaimAndTitle : public NodeUpsert {
 protected:
  // Reads thread t1 only; the tests query t2 with their own SQL.
  std::string thread(const std::string& name) {
    return scalar("SELECT " + name + " FROM thread_sessions WHERE id = 't1'");
  }
};

TEST_F(ThreadClaimAndTitle, FirstUserNodeClaimsTheThreadOnce) {
  add_thread("t1", "w1");
  upsert("u1", R"({"role":"user","threadId":"t1","updatedAt":"u1-time"})");
  // Moves the clock so that a second claim would show as 1700000003 in local_updated_at.
  clock->advance_millis(3000);
  upsert("u2", R"({"role":"user","threadId":"t1","updatedAt":"u2-time"})");
  EXPECT_EQ(thread("first_message_id"), "u1");
  // The claim copies the node's own updatedAt to the thread, while local_updated_at comes from the
  // clock.
  EXPECT_EQ(thread("updated_at"), "u1-time");
  EXPECT_EQ(thread("local_updated_at"), "1700000000");

  // A node of another workspace never claims; a thread found through the stored row still does.
  add_thread("t2", "w1");
  upsert("u3", R"({"role":"user","threadId":"t2"})", "w9");
  EXPECT_EQ(scalar("SELECT first_message_id FROM thread_sessions WHERE id = 't2'"), "NULL");
  upsert("u4", R"({"role":"assistant","threadId":"t2"})");
  // The null threadId hides the thread_id beside it, so the payload names no thread and the stored
  // t2 is used. As an assistant node u4 could not claim t2; with the role now user it does.
  upsert("u4", R"({"role":"user","threadId":null,"thread_id":"t1"})");
  EXPECT_EQ(column("u4", "thread_id"), "t2");
  EXPECT_EQ(scalar("SELECT first_message_id FROM thread_sessions WHERE id = 't2'"), "u4");
}

// title_json is pasted in as raw JSON, so text needs its own quotes. created decides which reply
// counts as the first, and the fixed updatedAt "named" shows up on the thread when the naming
// happened.
std::string reply_with_title(const std::string& parent, const std::string& title_json, const std::string& created) {
  return R"({"role":"assistant","threadId":"t1","parentId":")" + parent + R"(","createdAt":")" + created +
         R"(","updatedAt":"named","execution_data":{"meta":{"thread_title":)" + title_json + "}}}";
}

TEST_F(ThreadClaimAndTitle, FirstReplyToTheFirstMessageNamesABlankThread) {
  add_thread("t1", "w1", "'  '");
  // This write also claims the thread, which makes u1 the first message that a naming reply must
  // have as its parent.
  upsert("u1", R"({"role":"user","threadId":"t1"})");
  upsert("u2", R"({"role":"user","threadId":"t1"})");
  // A reply to another message does not name the thread.
  upsert("a0", reply_with_title("u2", R"("Other")", "2024-01-01T00:00:00Z"));
  EXPECT_EQ(thread("title"), "  ");

  // After JSON decoding the title is in quotes, with a line break, a run of spaces and a final
  // dot. The quotes and the dot are stripped and each run of white space becomes one space.
  upsert("a1", reply_with_title("u1", "\"\\\"Fix the\\nlogin   bug.\\\"\"", "2024-01-01T00:00:01Z"));
  EXPECT_EQ(thread("title"), "Fix the login bug");
  EXPECT_EQ(thread("updated_at"), "named");

  // Later replies leave the title alone, even once it is blanked again by hand.
  exec_script("UPDATE thread_sessions SET title = NULL WHERE id = 't1'");
  // a2 is created a second after a1, so it is not the first reply to u1 and cannot name the thread
  // even though the title is null.
  upsert("a2", reply_with_title("u1", R"("Second")", "2024-01-01T00:00:02Z"));
  EXPECT_EQ(thread("title"), "NULL");
  // a1 is still the earliest reply to u1, so writing it again may fill the blank title. a0 is
  // older but answers u2 and does not count. The write after this one finds a title and leaves it.
  upsert("a1", reply_with_title("u1", R"("Again")", "2024-01-01T00:00:01Z"));
  EXPECT_EQ(thread("title"), "Again");
  upsert("a1", reply_with_title("u1", R"("Never")", "2024-01-01T00:00:01Z"));
  EXPECT_EQ(thread("title"), "Again");
}

TEST_F(ThreadClaimAndTitle, ProposedTitleWithoutWordsLeavesTheThreadUntitled) {
  add_thread("t1", "w1");
  upsert("u1", R"({"role":"user","threadId":"t1"})");
  // Stripping the punctuation leaves nothing, and the title then stays null instead of becoming an
  // empty string.
  upsert("a1", reply_with_title("u1", R"("-.-'`.")", "2024-01-01T00:00:01Z"));
  EXPECT_EQ(thread("title"), "NULL");
}

TEST(ThreadTitle, ProposalsAreCleanedAndCut) {
  // Wraps the given meta in execution_data, so each check below shows just the part that matters.
  auto title = [](Json meta) { return db::thread_title_from_payload({{"execution_data", {{"meta", meta}}}}); };
  EXPECT_EQ(title({{"thread_title", "\"Fix\r\nthe\tbug.\""}}), "Fix the bug");
  // The value 5 is not text, but the search stops there and does not go on to threadTitle.
  EXPECT_EQ(title({{"threadTitle", "x"}, {"thread_title", 5}}), std::nullopt);  // first present key wins
  EXPECT_EQ(title({{"runtime_thread_title", "  `Quoted`  "}}), "Quoted");
  EXPECT_EQ(title({{"agent_thread_title", "a\u3000b"}}), "a b");  // Unicode white space
  EXPECT_EQ(title({{"thread_title", std::string(200, 'x')}}), std::string(80, 'x'));
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xc3\xa9";
  // 100 accented letters of two bytes each are cut to 80 characters, which is 160 bytes; no letter
  // is split.
  EXPECT_EQ(title({{"thread_title", accented}}), accented.substr(0, 160));  // characters, not bytes
  // The cut at 80 characters leaves 79 letters and a space, and the space is trimmed after the
  // cut.
  EXPECT_EQ(title({{"thread_title", std::string(79, 'x') + " y"}}), std::string(79, 'x'));
  // The title is found under the camel case executionData too, although the execution data column
  // is not filled from that spelling.
  EXPECT_EQ(db::thread_title_from_payload({{"executionData", {{"meta", {{"threadTitle", "camel"}}}}}}), "camel");
  EXPECT_EQ(db::thread_title_from_payload(Json::array()), std::nullopt);
}

TEST(ControllingNode, TopLevelLongSpellingsThenMeta) {
  // Parses the text first, so the checks can use payloads as they would arrive.
  auto controller = [](const char* text) { return db::controlled_by_node_id_from_payload(Json::parse(text)); };
  EXPECT_EQ(controller(R"({"controlled_by_node_id":" a ","controlledByNodeId":"b"})"), "a");
  // Here a value of the wrong type is skipped and the next spelling is tried, unlike the title
  // keys, where the first present key settles it.
  EXPECT_EQ(controller(R"({"controlled_by_node_id":5,"controlledByNodeId":"b"})"), "b");
  // The short spelling is accepted inside meta but not at the top level, so "top" is passed over.
  EXPECT_EQ(controller(R"({"controlledBy":"top","execution_data":{"meta":{"controlled_by":"m"}}})"), "m");
  EXPECT_EQ(controller(R"({"executionData":{"meta":{"controlledBy":" c "}}})"), "c");
  // Values that are empty or just white space count as absent at both levels.
  EXPECT_EQ(controller(R"({"controlled_by_node_id":"","execution_data":{"meta":{"controlledBy":"\t"}}})"),
            std::nullopt);
}

// Adds journal rows for a run, from which an upsert can rebuild the timeline of its assistant
// node.
class NodeTimelineRepair : public NodeUpsert {
 protected:
  // The payload is pasted between single quotes, so it must not contain one itself. seq gives the
  // order of the events.
  void journal(int seq, const std::string& type, const std::string& payload, const std::string& node = "a1") {
    exec_script("INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp) VALUES "
         "('r1', '" + node + "', " + std::to_string(seq) + ", '" + type + "', '" + payload + "', 0)");
  }
  // Looks at the stored payload, not at the listing, so a repair has to be written to the row to
  // be seen here.
  Json stored_timeline(const std::string& node) {
    return Json::parse(column(node, "payload_json"))["execution_data"]["timeline"];
  }
};

TEST_F(NodeTimelineRepair, JournalItemsFollowThePayloadsOwnItems) {
  journal(1, "tool_use", R"({"type":"tool_use","name":"bash","id":"t1","timestamp":10})");
  journal(2, "tool_output_delta", R"({"type":"tool_output_delta","id":"t1","delta":"out"})");
  // Message events in the journal are skipped, which is why the timeline below has three items:
  // the payload's own message, then the tool use and the tool result.
  journal(3, "message", R"({"type":"message","content":"not read"})");
  journal(4, "tool_result", R"({"type":"tool_result","tool_name":"bash","output":"done","id":"t1","timestamp":11})");
  journal(5, "stderr", R"({"type":"stderr","data":"other node"})", "a2");
  // A timeline that holds just a message does not count as structured, so the journal is still
  // read for this node.
  upsert("a1", R"({"role":"assistant","execution_data":{"timeline":[{"type":"message","content":"hi"}]}})");

  Json timeline = stored_timeline("a1");
  ASSERT_EQ(timeline.size(), 3u) << timeline.dump();
  EXPECT_EQ(timeline[0]["type"], "message");
  // The output delta is no item of its own: it shares the id t1 and ends up as the toolOutput of
  // the tool use. The stderr event belongs to node a2 and is left out.
  EXPECT_EQ(timeline[1]["type"], "tool_use");
  EXPECT_EQ(timeline[1]["toolOutput"], "out");
  EXPECT_EQ(timeline[2]["type"], "tool_result");
  EXPECT_EQ(timeline[2]["toolOutput"], "done");
  // The execution data column is the repaired one.
  EXPECT_EQ(Json::parse(column("a1", "execution_data_json"))["timeline"], timeline);

  // Next write without a timeline takes the stored structured one (the journal is not read again).
  journal(6, "stderr", R"({"type":"stderr","data":"late"})");
  upsert("a1", R"({"role":"assistant","execution_data":{"meta":{}}})");
  // The event "late" is absent, which shows that the stored timeline was reused.
  EXPECT_EQ(stored_timeline("a1"), timeline);
}

TEST_F(NodeTimelineRepair, NothingStructuredLeavesThePayloadAlone) {
  journal(1, "message", R"({"type":"message","content":"x"})");
  upsert("a1", R"({"role":"assistant","b":1})");
  // Only the key order changed; no empty execution data or timeline was added.
  EXPECT_EQ(column("a1", "payload_json"), R"({"b":1,"role":"assistant"})");
  // A payload that already holds a structured timeline is written as it came.
  journal(2, "stderr", R"({"type":"stderr","data":"x"})");
  upsert("a1", R"({"execution_data":{"timeline":[{"type":"thinking"}]}})");
  // The thinking item makes this timeline structured, so the stderr event in the journal is not
  // appended to it.
  EXPECT_EQ(stored_timeline("a1"), Json::parse(R"([{"type":"thinking"}])"));
}

}  // namespace
