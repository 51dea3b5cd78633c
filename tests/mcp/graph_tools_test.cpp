// The graph reading tools through the real endpoint with a run's secret, on a real store seeded
// through the node upsert.
#include "mcp/graph_tools.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "mcp/graph_fixture.h"

namespace {

using namespace mcp_test;

// Drives the graph reading tools by name through the running endpoint and compares the text,
// metadata and error objects they answer with. Setup stores node-1 in ws-1 before each test, so
// totals for that workspace include one node more than the test itself writes. Each test calls
// start_all() before its first tool call, seeds single nodes with node() or long runs with many(),
// and reads back through tool(). Where a row has to be deleted or damaged, query() changes the
// database directly.
class McpGraphTools : public McpGraphFixture {
 protected:
  void SetUp() override {
    McpGraphFixture::SetUp();
    node("node-1", "ws-1", {{"role", "assistant"}, {"status", "running"}});
  }
  Json tool(const std::string& name, const Json& arguments = Json::object()) { return call(own_secret(), name, arguments); }
  // Many nodes in one write, each one second newer than the last.
  void many(const std::string& prefix, int count, const Json& payload) {
    // TRY leaves the lambda with the error of the first upsert that fails, and written carries it
    // to the check below.
    auto written = store->write([&](db::Tx& tx) -> Status {
      for (int i = 0; i < count; ++i) {
        const std::string id = prefix + std::to_string(i);
        Json p = payload;
        p["id"] = id;
        p["workspaceId"] = "ws-1";
        // The listings checked below run from oldest to newest, so distinct times are what settles
        // the order of the seeded nodes and which of them fall past a limit of 20.
        clock->advance_millis(1000);
        TRY(db::nodes::upsert_local_node(tx, id, "ws-1", common::to_compact(p)));
      }
      return {};
    });
    ASSERT_TRUE(written) << written.error();
  }
  static size_t lines_starting(const std::string& text, const std::string& prefix) {
    size_t count = 0;
    // A match has to follow a newline, so a prefix at the very start of text is not counted.
    // Stepping one character past each hit moves the search into the line just found: "\n- a\n- b"
    // with prefix "- " hits at 0 and 4 and gives 2.
    for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at) ++count;
    return count;
  }
};

TEST_F(McpGraphTools, OverviewCountsAndListsRootsAndRecentNodes) {
  start_all();
  node("other-ws", "ws-2", {{"role", "user"}});
  // The workspace comes from the secret here, since the call names none. With nothing stored in it
  // the counts are zero and both headings are still printed.
  EXPECT_EQ(text_of(call(issue("run-9", "n", "ws-empty"), "get_graph_overview")),
            "Source: local Quillbay database\nWorkspace: ws-empty\nNodes: 0\nThreads: 0\nRoles: {}\nStatuses: {}\n"
            "\nRoot nodes:\n\nRecent nodes:\n");

  many("root-", 24, {{"role", "user"}, {"threadId", "t-1"}});
  // The blank in front of the role is deliberate: roles are counted as written, so " user" gets an
  // entry apart from "user".
  node("child", "ws-1", {{"parentId", "root-0"}, {"threadId", "t-2"}, {"role", " user"}});
  node("foreign-parent", "ws-1", {{"parentId", "other-ws"}, {"role", "user"}, {"status", "done"}});
  const std::string text = text_of(tool("get_graph_overview"));
  // The 27 nodes are node-1, 24 roots, child and foreign-parent. "user" is 24 + 1 = 25 with
  // foreign-parent, and "unknown" is the 25 nodes written without a status, the 24 roots and
  // child.
  EXPECT_TRUE(text.starts_with("Source: local Quillbay database\nWorkspace: ws-1\nNodes: 27\nThreads: 2\n"
                               "Roles: {\" user\": 1, \"assistant\": 1, \"user\": 25}\n"
                               "Statuses: {\"done\": 1, \"running\": 1, \"unknown\": 25}\n\nRoot nodes:\n"
                               "- node-1 role=assistant"))
      << text;
  // 26 roots (node-1, 24 roots, the node whose parent is in another workspace): 20 shown.
  const size_t recent = text.find("\nRecent nodes:\n");
  ASSERT_NE(recent, std::string::npos);
  EXPECT_EQ(lines_starting(text.substr(0, recent), "- "), 20u);
  EXPECT_NE(text.find("- root-18 ", 0), std::string::npos);
  // node-1 takes the first of the 20 places, leaving 19 for root-0 to root-18. The search stops
  // before the recent list because root-19 does appear there.
  EXPECT_EQ(text.substr(0, recent).find("- root-19 "), std::string::npos);
  // The recent list holds the newest 20 of 27, oldest first: foreign-parent and child fill two
  // places and root-6 to root-23 the other 18.
  EXPECT_NE(text.find("... (truncated)\n\nRecent nodes:\n- root-6 "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("- foreign-parent role=user status=done parent=other-ws thread=- commit=- content=\n"));
  EXPECT_EQ(lines_starting(text.substr(recent), "- "), 20u);

  // Any workspace of the store may be named.
  EXPECT_TRUE(text_of(tool("get_graph_overview", {{"workspace_id", "ws-2"}}))
                  .starts_with("Source: local Quillbay database\nWorkspace: ws-2\nNodes: 1\nThreads: 0\n"));
}

TEST_F(McpGraphTools, LocateWalksUpAndListsChildrenAndSiblings) {
  start_all();
  // No node called elsewhere is stored. Its id still opens the path and counts as a step, which is
  // why c, below b and a, has depth 3.
  node("a", "ws-1", {{"parentId", "elsewhere"}});
  node("b", "ws-1", {{"parentId", "a"}, {"content", "bee"}});
  node("c", "ws-1", {{"parentId", "b"}});
  many("kid-", 22, {{"parentId", "b"}});
  const std::string text = text_of(tool("graph_locate", {{"node_id", "c"}}));
  EXPECT_TRUE(text.starts_with("Source: local Quillbay database\nNode: c\nWorkspace: ws-1\nDepth: 3\n"
                               "Path: elsewhere -> a -> b -> c\nParent: b\nChildren: 0\nSiblings: 22\n"
                               "Summary: - c role=unknown status=unknown parent=b thread=- commit=- content=\n"
                               "\nChildren:\n\nSiblings:\n- kid-0 "))
      << text;
  EXPECT_EQ(lines_starting(text, "- kid-"), 20u);

  const std::string b = text_of(tool("graph_locate", {{"node_id", "b"}}));
  EXPECT_NE(b.find("Children: 23\n"), std::string::npos);
  EXPECT_NE(b.find("\nChildren:\n- c "), std::string::npos);

  // A node without a parent: its siblings are the other roots.
  const std::string root = text_of(tool("graph_locate", {{"node_id", "node-1"}}));
  // Node a names a parent that is not stored, and Siblings: 0 shows that this does not make it a
  // sibling of the parentless node-1.
  EXPECT_NE(root.find("Depth: 0\nPath: node-1\nParent: -\nChildren: 0\nSiblings: 0\n"), std::string::npos) << root;

  // A parent chain that comes back on itself ends at the first repeated id.
  node("x", "ws-1", {{"parentId", "y"}});
  node("y", "ws-1", {{"parentId", "z"}});
  node("z", "ws-1", {{"parentId", "x"}});
  // From x the walk goes to y and then z, whose parent x has been seen already, so it stops with
  // two steps counted.
  EXPECT_NE(text_of(tool("graph_locate", {{"node_id", "x"}})).find("Depth: 2\nPath: z -> y -> x\n"), std::string::npos);

  // Another workspace: looked for where the call says, and found there when it is named.
  node("far", "ws-2");
  // An id stored in some other workspace is reported against the workspace searched; the last
  // check of this test, for an id stored nowhere, names the database instead.
  EXPECT_EQ(tool("graph_locate", {{"node_id", "far"}})["error"],
            error_of(-32006, "Node far was not found in local workspace ws-1."));
  EXPECT_TRUE(text_of(tool("graph_locate", {{"node_id", "far"}, {"workspace_id", "ws-2"}}))
                  .starts_with("Source: local Quillbay database\nNode: far\nWorkspace: ws-2\nDepth: 0\n"));
  EXPECT_EQ(tool("graph_locate", {{"node_id", "c"}, {"workspace_id", "ws-2"}})["error"],
            error_of(-32006, "Node c was not found in local workspace ws-2."));
  EXPECT_EQ(tool("graph_locate")["error"], error_of(-32602, "Missing node_id"));
  EXPECT_EQ(tool("graph_locate", {{"node_id", "nope"}})["error"],
            error_of(-32006, "Node nope was not found in the local Quillbay database."));
}

TEST_F(McpGraphTools, QueryFiltersPagesAndSavesMatchSets) {
  start_all();
  many("q-", 60, {{"role", "user"}, {"tags", {"x", "y"}}, {"execution_data", {{"meta", {{"n", 1}}}}}});
  // No limit is given, so the default of 50 cuts the 60 matches. The filter value "y" matches
  // because it is one element of the tags array.
  const std::string page = text_of(tool("graph_query", {{"filters", {{"tags", "y"}}}}));
  EXPECT_TRUE(page.starts_with("Source: local Quillbay database\nWorkspace: ws-1\nMatched nodes: 60\n"
                               "Returned nodes: 50 (offset=0, limit=50)\n\n- q-0 "))
      << page;
  EXPECT_EQ(lines_starting("\n" + page, "- q-"), 50u);
  // The stored n is the integer 1; a filter of 1.0 is a different kind of number and matches none
  // of the 60 nodes.
  EXPECT_NE(text_of(tool("graph_query", {{"filters", {{"n", 1.0}}}})).find("Matched nodes: 0\n"), std::string::npos);
  EXPECT_TRUE(text_of(tool("graph_query", {{"filters", {{"role", "user"}}}, {"offset", 58}, {"limit", 5}}))
                  .ends_with("Returned nodes: 2 (offset=58, limit=5)\n\n- q-58 role=user status=unknown parent=- "
                             "thread=- commit=- content=\n- q-59 role=user status=unknown parent=- thread=- commit=- "
                             "content=\n"));
  EXPECT_TRUE(text_of(tool("graph_query", {{"filters", {{"status", "running"}}}, {"offset", 10}}))
                  .ends_with("Matched nodes: 1\nReturned nodes: 0 (offset=10, limit=50)\n\n"));

  EXPECT_EQ(tool("graph_query", {{"return_mode", "Handle"}, {"save_as", "s"}})["error"],
            error_of(-32602, "return_mode must be page or handle"));
  EXPECT_EQ(tool("graph_query", {{"return_mode", "handle"}})["error"], error_of(-32602, "return_mode=handle requires save_as"));
  // Blanks around the mode and the name are trimmed: the set is saved as users, without them.
  Json handle = tool("graph_query", {{"return_mode", " handle "}, {"save_as", " users "}, {"filters", {{"role", "user"}}}});
  EXPECT_EQ(text_of(handle), "Source: local Quillbay database\nWorkspace: ws-1\nMatched nodes: 60\n"
                             "Saved result: users (read lazily with graph_read_result)\n");
  EXPECT_EQ(handle["result"]["metadata"], (Json{{"matchedNodes", 60}, {"savedResult", "users"}}));
  EXPECT_EQ(query("SELECT kind, substr(value_json, 1, 49) FROM orchestration_memory WHERE name = 'users'"),
            "node_set|{\"filters\":{\"role\":\"user\"},\"nodeIds\":[\"q-0\",\"q-1\"\n");
}

TEST_F(McpGraphTools, AMatchOverFiveThousandCannotBeSaved) {
  start_all();
  // With node-1 this makes 5001 nodes, one more than a saved set may hold.
  many("m-", 5000, {{"role", "user"}});
  // A limit of 0 empties the page only; the cap is held against the full match count.
  EXPECT_EQ(tool("graph_query", {{"save_as", "all"}, {"limit", 0}})["error"],
            error_of(-32006, "Cannot save 5001 matching nodes; saved result sets are capped at 5000."));
  EXPECT_EQ(query("SELECT COUNT(*) FROM orchestration_memory"), "0\n");
  EXPECT_NE(text_of(tool("graph_query", {{"limit", 1}})).find("Matched nodes: 5001\nReturned nodes: 1 (offset=0, limit=1)"),
            std::string::npos);
  // Filtering on role drops node-1, an assistant, and leaves exactly 5000, which is still allowed.
  EXPECT_NE(text_of(tool("graph_query", {{"save_as", "users"}, {"filters", {{"role", "user"}}}, {"limit", 0}}))
                .find("Saved result: users"),
            std::string::npos);
}

TEST_F(McpGraphTools, ReadResultPagesWithinItsLimitsAndBudget) {
  start_all();
  // The big nodes are written first, so they take offsets 0 to 5 of the saved set and small-0
  // stands at 6.
  many("big-", 6, {{"content", std::string(9000, 'c')}, {"role", "user"}});
  many("small-", 25, {{"content", "Hello World"}, {"role", "user"}});
  ASSERT_NE(text_of(tool("graph_query", {{"save_as", "all"}, {"filters", {{"role", "user"}}}, {"limit", 0}})), "");

  Json capped = tool("graph_read_result", {{"name", "all"}, {"offset", 6}, {"limit", 100}, {"max_content_length", 100000}});
  EXPECT_EQ(capped["result"]["metadata"]["limit"], 20);
  EXPECT_EQ(capped["result"]["metadata"]["matchedNodes"], 31);
  EXPECT_EQ(capped["result"]["metadata"]["returnedNodeIds"].size(), 20u);
  EXPECT_TRUE(text_of(capped).starts_with("Source: saved Quillbay graph result\nResult: all\nMatched nodes: 31\n"
                                          "Returned nodes: 20 (offset=6, limit=20)\n\n- small-0 "));

  // Each big content is cut at 8000 characters; the third fills the 20000-character budget.
  const std::string budget = text_of(tool("graph_read_result", {{"name", "all"}, {"limit", 5}, {"max_content_length", 100000}}));
  // The final cut keeps 20000 characters and adds its marker after them, so the text is longer
  // than the budget by the marker's length.
  EXPECT_EQ(common::utf8::char_count(budget), 20000u + std::string("\n...[truncated]").size());
  EXPECT_NE(budget.find(std::string(8000, 'c') + "\n...[truncated]\n"), std::string::npos);
  EXPECT_EQ(budget.find(std::string(8001, 'c')), std::string::npos);
  // The nodes after the budget is spent still count as returned. The content that spends it is
  // cut short enough that the next node's summary and its "budget exhausted" line survive the
  // final cut; what follows them does not.
  Json exhausted = tool("graph_read_result", {{"name", "all"}, {"limit", 5}, {"max_content_length", 8000}});
  EXPECT_EQ(exhausted["result"]["metadata"]["returnedNodeIds"].size(), 5u);
  const std::string exhausted_text = text_of(exhausted);
  EXPECT_TRUE(exhausted_text.ends_with("\n...[truncated]"));
  const size_t spent_line = exhausted_text.find("\n[content budget exhausted]\n");
  ASSERT_NE(spent_line, std::string::npos) << exhausted_text.substr(exhausted_text.size() - 400);
  EXPECT_LT(exhausted_text.rfind("\n- big-3 "), spent_line);
  // The cut falls right behind this line, at character 20000, which is why big-4 is missing below
  // although its id is among the five returned.
  EXPECT_EQ(spent_line + std::string("\n[content budget exhausted]\n").size(), 20000u);
  EXPECT_EQ(exhausted_text.find("- big-4 "), std::string::npos);
  const std::string defaults = text_of(tool("graph_read_result", {{"name", "all"}}));
  EXPECT_NE(defaults.find("Returned nodes: 5 (offset=0, limit=5)\n"), std::string::npos);
  EXPECT_NE(defaults.find(std::string(4000, 'c') + "\n...[truncated]\n"), std::string::npos);

  // A content query (any letter case) over content, else the summary; deleted nodes are skipped.
  query("UPDATE local_nodes SET deleted_at = 'gone' WHERE id IN ('small-0', 'small-1')");
  Json found = tool("graph_read_result", {{"name", "all"}, {"content_query", "WORLD"}, {"include_content", false}});
  // 25 small nodes less the two deleted make 23; the big ones do not contain the word.
  // include_content only affects what is shown, and the search still looks at the content.
  EXPECT_EQ(found["result"]["metadata"]["matchedNodes"], 23);
  // The default limit of 5 applies to what is left after the deletions, so the page runs from
  // small-2 to small-6.
  EXPECT_TRUE(text_of(found).ends_with("\n- small-6 role=user status=unknown parent=- thread=- commit=- content=Hello World\n"));
  // The id is found in the summary line, as no node's content contains it.
  EXPECT_EQ(tool("graph_read_result", {{"name", "all"}, {"content_query", "small-24"}})["result"]["metadata"]["matchedNodes"], 1);

  ASSERT_NE(text_of(tool("working_memory_put", {{"name", "plain"}, {"value", 1}})), "");
  EXPECT_EQ(tool("graph_read_result", {{"name", "plain"}})["error"],
            error_of(-32006, "Working-memory value 'plain' is not a graph result."));
  EXPECT_EQ(tool("graph_read_result", {{"name", "none"}})["error"], error_of(-32006, "Saved graph result 'none' not found."));
  EXPECT_EQ(tool("graph_read_result")["error"], error_of(-32602, "name is required"));
}

TEST_F(McpGraphTools, ReadNodeShowsTheRecordWithoutToolDetailsAndOnlyOfTheCallsWorkspace) {
  start_all();
  const Json payload = {{"role", "assistant"},
                        {"status", "completed"},
                        {"content", "answer"},
                        {"parentId", "node-1"},
                        {"output_commit_sha", "abc123"},
                        {"execution_data", {{"timeline", Json::array({{{"type", "Tool_Use"}}, {{"type", "text"}}})}}}};
  node("n", "ws-1", payload);
  Json shown = tool("graph_read_node", {{"node_id", "n"}});
  const std::string head = "Source: local Quillbay database\nNode: n\nWorkspace: ws-1\nRole: assistant\nStatus: completed\n"
                           "Parent: node-1\nThread: -\nOutput commit: abc123\n\nContent:\nanswer\n\nLocal payload:\n";
  EXPECT_TRUE(text_of(shown).starts_with(head)) << text_of(shown);
  EXPECT_EQ(shown["result"]["metadata"]["node"]["execution_data"]["timeline"], Json::array({{{"type", "text"}}}));
  EXPECT_EQ(text_of(shown).find("Tool_Use"), std::string::npos);
  Json with_tools = tool("graph_read_node", {{"node_id", "n"}, {"include_tool_calls", true}});
  EXPECT_TRUE(text_of(with_tools).starts_with(head));
  EXPECT_EQ(with_tools["result"]["metadata"]["node"]["execution_data"]["timeline"].size(), 2u);
  // A length of 0 is taken as it stands: no content is shown, only the marker that it was cut.
  EXPECT_NE(text_of(tool("graph_read_node", {{"node_id", "n"}, {"max_content_length", 0}})).find("Content:\n\n...[truncated]\n\n"),
            std::string::npos);

  node("far", "ws-2", {{"content", "not yours"}});
  EXPECT_EQ(tool("graph_read_node", {{"node_id", "far"}})["error"],
            error_of(-32006, "Node far was not found in the local Quillbay database."));
  EXPECT_NE(text_of(tool("graph_read_node", {{"node_id", "far"}, {"workspace_id", "ws-2"}})).find("not yours"),
            std::string::npos);
  EXPECT_EQ(tool("graph_read_node")["error"], error_of(-32602, "Missing node_id"));

  // Whatever a node of another workspace holds, unnamed it reads as a node that does not exist.
  node("far-broken", "ws-2");
  // Parsing this payload would fail with an error of its own, so the node's workspace has to
  // decide the answer before that error can be reported.
  query("UPDATE local_nodes SET payload_json = '{not json' WHERE id = 'far-broken'");
  // nowhere is not stored at all and sets the answer that the two nodes of ws-2 must equal, apart
  // from the id.
  for (const char* id : {"far", "far-broken", "nowhere"})
    EXPECT_EQ(tool("graph_read_node", {{"node_id", id}})["error"],
              error_of(-32006, "Node " + std::string(id) + " was not found in the local Quillbay database."))
        << id;
}

}  // namespace
