// Working memory through the real endpoint: each call made with a run's secret, the entries owned
// by that run's node in a real store, looked at with the sqlite3 program.
#include "mcp/working_memory_tools.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/working_memory/working_memory.h"
#include "mcp/graph_fixture.h"

namespace {

using namespace mcp_test;

// Each test starts with node-1 in workspace ws-1 and a started endpoint. put and get send the
// fixture's own secret, so what they store and find belongs to node-1, while tests about other
// runs issue further secrets.
class McpMemory : public McpGraphFixture {
 protected:
  void SetUp() override {
    McpGraphFixture::SetUp();
    node("node-1", "ws-1");
    start_all();
  }
  Json put(const Json& arguments) { return call(own_secret(), "working_memory_put", arguments); }
  Json get(const std::string& name) { return call(own_secret(), "working_memory_get", {{"name", name}}); }
  // Entries written straight through the store (for counts a test would otherwise make one by one).
  void seed_entries(const std::string& owner, int count) {
    // The rows go through one write call. TRY leaves the lambda at the first put that fails, and
    // its error reaches the assertion below.
    auto written = store->write([&](db::Tx& tx) -> Status {
      for (int i = 0; i < count; ++i)
        TRY(db::working_memory::put_orchestration_memory(tx, owner, "ws-1", "seed-" + std::to_string(i), "value", "1"));
      return {};
    });
    // A fatal assertion in a helper ends only the helper, so the calling test carries on with
    // fewer entries than it counts on. When a limit test fails, look for this message first.
    ASSERT_TRUE(written) << written.error();
  }
};

TEST_F(McpMemory, PutGetListAndDeleteAnOwnersValues) {
  // The name is trimmed before it is stored, so " k " becomes k. A JSON null is a real value of
  // kind "value", stored as the four bytes null; leaving the value out is an error, as the next
  // test shows.
  EXPECT_EQ(text_of(put({{"name", " k "}, {"value", nullptr}})), "Stored working-memory value 'k' (4 bytes).");
  EXPECT_EQ(query("SELECT name, kind, value_json FROM orchestration_memory"), "k|value|null\n");
  Json got = get(" k ");
  EXPECT_EQ(text_of(got), "Working memory: k\nKind: value\n\nnull");
  EXPECT_EQ(got["result"]["metadata"]["sizeBytes"], 4);
  EXPECT_EQ(got["result"]["metadata"]["kind"], "value");
  EXPECT_TRUE(got["result"]["metadata"]["updatedAt"].get<std::string>().ends_with("Z"));

  // Keys arrive out of order; the size is the sorted compact text's, and get shows them sorted.
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"working_memory_put","arguments":{"name":"b-obj","value":{"z":1,"a":[true]}}}})";
  // The compact text {"a":[true],"z":1} is 18 bytes. The size is taken from that text and not from
  // the indented form that get prints.
  EXPECT_NE(rpc(body).body.find("Stored working-memory value 'b-obj' (18 bytes)."), std::string::npos);
  EXPECT_EQ(text_of(get("b-obj")), "Working memory: b-obj\nKind: value\n\n{\n  \"a\": [\n    true\n  ],\n  \"z\": 1\n}");

  Json listed = call(own_secret(), "working_memory_list");
  // The heading is 26 characters with its newline. Only that much is compared exactly, because the
  // lines after it carry update times that differ from run to run.
  EXPECT_EQ(text_of(listed).substr(0, 26), "Working-memory entries: 2\n");
  // The size must hold before entry 0 is looked at. b-obj comes first although k was stored
  // earlier, so the list does not run from oldest to newest.
  ASSERT_EQ(listed["result"]["metadata"]["entries"].size(), 2u);
  EXPECT_EQ(listed["result"]["metadata"]["entries"][0]["name"], "b-obj");
  EXPECT_EQ(listed["result"]["metadata"]["entries"][0].size(), 4u) << "kind, name, size and time; no value";
  EXPECT_NE(text_of(listed).find("- k kind=value size=4 bytes updated="), std::string::npos);

  EXPECT_EQ(text_of(call(own_secret(), "working_memory_delete", {{"name", "k"}})), "Deleted working-memory value 'k'.");
  // Deleting a name twice is an error, not a quiet success, and get answers a deleted name with
  // the same code and text.
  EXPECT_EQ(call(own_secret(), "working_memory_delete", {{"name", "k"}})["error"],
            error_of(-32006, "Working-memory value 'k' not found."));
  EXPECT_EQ(get("k")["error"], error_of(-32006, "Working-memory value 'k' not found."));
}

TEST_F(McpMemory, SizesNamesAndTheEntryLimitAreHeld) {
  const std::string exact = std::string(32766, 'x');  // "..." is 32768 bytes of JSON
  EXPECT_EQ(text_of(put({{"name", "exact"}, {"value", exact}})), "Stored working-memory value 'exact' (32768 bytes).");
  // The cap is inclusive and counts the quotes: 32766 characters plus 2 make 32768 and pass, one
  // more makes 32769 and is refused.
  EXPECT_EQ(put({{"name", "over"}, {"value", exact + "x"}})["error"],
            error_of(-32006, "Working-memory values are capped at 32768 bytes; save graph results by handle instead."));
  EXPECT_EQ(query("SELECT COUNT(*) FROM orchestration_memory WHERE name = 'over'"), "0\n");

  const std::string name_rule =
      "Working-memory names must be 1-64 characters using letters, numbers, '.', '-', or '_' only.";
  // 65 characters is one over the limit. Trimming reaches only the ends of a name, so the space
  // inside "a b" stays and breaks the rule.
  for (const std::string& name : {std::string(65, 'n'), std::string("a b"), std::string("a/b")})
    EXPECT_EQ(put({{"name", name}, {"value", 1}})["error"], error_of(-32006, name_rule)) << name;
  // A missing name, a name that trims to nothing and a name that is a number get the same answer.
  // The last case lacks a value too, which shows that the name is checked first. These are
  // argument errors (-32602), unlike a readable name that breaks the naming rule (-32006).
  for (const Json& arguments : {Json{{"value", 1}}, Json{{"name", "  "}, {"value", 1}}, Json{{"name", 5}}})
    EXPECT_EQ(put(arguments)["error"], error_of(-32602, "name is required")) << arguments;
  EXPECT_EQ(put({{"name", "v"}})["error"], error_of(-32602, "value is required"));

  seed_entries("node-1", 127);  // with "exact": 128
  EXPECT_EQ(put({{"name", "one-more"}, {"value", 1}})["error"],
            error_of(-32006, "Working memory is limited to 128 named entries per agent run."));
  // At 128 entries an existing name can still be overwritten, because replacing seed-5 does not
  // raise the count.
  EXPECT_EQ(text_of(put({{"name", "seed-5"}, {"value", 2}})), "Stored working-memory value 'seed-5' (1 bytes).");
}

TEST_F(McpMemory, ConcurrentPutsOfOneOwnerStopAtTheLimit) {
  // 120 of 128 places are taken, which leaves 8 for the 20 callers.
  seed_entries("node-1", 120);
  (void)own_secret();  // issued once, before the callers share it
  std::vector<std::thread> callers;
  // The vector has its full size before a thread starts, and each thread writes only its own
  // element, so the answers need no lock.
  std::vector<Json> answers(20);
  for (int i = 0; i < 20; ++i)
    callers.emplace_back([&, i] { answers[i] = put({{"name", "racer-" + std::to_string(i)}, {"value", i}}); });
  for (auto& caller : callers) caller.join();
  int stored = 0;
  for (const Json& answer : answers) stored += answer.contains("result") ? 1 : 0;
  // Exactly 128 - 120 = 8 puts may succeed. More would mean that two callers counted the entries
  // before either had stored its own.
  EXPECT_EQ(stored, 8);
  EXPECT_EQ(query("SELECT COUNT(*) FROM orchestration_memory WHERE owner_node_id = 'node-1'"), "128\n");
}

TEST_F(McpMemory, EachRunSeesOnlyItsOwnNodesEntries) {
  // Both nodes share ws-1, so it is the node, not the workspace, that keeps their entries apart.
  node("node-2", "ws-1");
  node("no-workspace", "ws-1", {{"workspaceId", ""}});
  const std::string other = issue("run-2", "node-2");
  // This has to succeed first, or the "not found" answers below would prove nothing. "secret" with
  // its quotes is 8 bytes.
  ASSERT_EQ(text_of(put({{"name", "mine"}, {"value", "secret"}})), "Stored working-memory value 'mine' (8 bytes).");
  EXPECT_EQ(call(other, "working_memory_get", {{"name", "mine"}})["error"],
            error_of(-32006, "Working-memory value 'mine' not found."));
  EXPECT_EQ(text_of(call(other, "working_memory_list")), "Working-memory entries: 0\n");
  // An owner without entries gets a normal result whose entries key is an empty array, not a
  // missing key or an error.
  EXPECT_EQ(call(other, "working_memory_list")["result"]["metadata"], (Json{{"entries", Json::array()}}));
  // An "owner" argument changes nothing: the owner is the secret's node.
  EXPECT_EQ(call(other, "working_memory_delete", {{"name", "mine"}, {"owner_node_id", "node-1"}})["error"]["code"], -32006);
  EXPECT_EQ(query("SELECT owner_node_id FROM orchestration_memory"), "node-1\n");

  EXPECT_EQ(call(issue("run-3", "no-workspace"), "working_memory_list")["error"],
            error_of(-32006, "Node no-workspace has no workspace."));
  // No node called gone was made. The secret can still be issued, and the missing node shows only
  // when a tool is called.
  EXPECT_EQ(call(issue("run-4", "gone"), "working_memory_list")["error"],
            error_of(-32006, "Node gone was not found in the local Quillbay database."));
  const std::string no_node = issue("run-5", "");
  EXPECT_EQ(call(no_node, "working_memory_list")["error"],
            error_of(-32602, "Working memory requires the current assistant node context."));
  // This call lacks both a name and a node, and the answer names the argument, so arguments are
  // checked before the node.
  EXPECT_EQ(call(no_node, "working_memory_get")["error"], error_of(-32602, "name is required"));
}

TEST_F(McpMemory, ASavedGraphResultShowsItsCountNotItsIds) {
  // Inserting the row directly gives it fixed times and a known text. The count is the array's
  // length with repeats: secret-a appears twice, so three ids give 3. The whole JSON text is 61
  // bytes.
  sql("INSERT INTO orchestration_memory VALUES ('node-1', 'ws-1', 'set', 'node_set', "
      "'{\"filters\":null,\"nodeIds\":[\"secret-a\",\"secret-b\",\"secret-a\"]}', 't0', 't1')");
  Json got = get("set");
  EXPECT_EQ(text_of(got), "Working memory: set\nKind: node_set\nNodes: 3\nUse graph_read_result to materialize a filtered page.");
  EXPECT_EQ(got["result"]["metadata"],
            (Json{{"kind", "node_set"}, {"name", "set"}, {"nodeCount", 3}, {"sizeBytes", 61}, {"updatedAt", "t1"}}));
  // Searching the whole reply covers the metadata as well as the text.
  EXPECT_EQ(got.dump().find("secret-a"), std::string::npos);

  // [1] is valid JSON but no object with a nodeIds array, so get reports an error and does not
  // show a count of 0.
  sql("INSERT INTO orchestration_memory VALUES ('node-1', 'ws-1', 'bad', 'node_set', '[1]', 't0', 't0')");
  EXPECT_EQ(get("bad")["error"], error_of(-32006, "Saved graph result has no nodeIds array."));
  // A value put under a saved result's name replaces it as a plain value.
  ASSERT_NE(text_of(put({{"name", "set"}, {"value", 1}})), "");
  // The put has to change the kind along with the value: a plain 1 still marked node_set would
  // fail in get for want of a nodeIds array.
  EXPECT_EQ(query("SELECT kind FROM orchestration_memory WHERE name = 'set'"), "value\n");
}

}  // namespace
