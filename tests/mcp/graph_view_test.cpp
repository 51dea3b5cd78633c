// The graph as the MCP tools see it: loading a workspace's nodes and one node's payload from a real
// store, the repository and commit of a node, the one-line summary, the shown payload without tool
// details, saved node sets, and the filter rules.
#include "mcp/node_view.h"

#include <gtest/gtest.h>

#include <future>

#include "mcp/graph_fixture.h"
#include "mcp/node_filters.h"
#include "mcp/tool_table.h"

namespace {

using namespace mcp_test;
using mcp::PendingError;

// Calls the functions beneath the graph tools in process instead of through the endpoint. The
// fixture tests write nodes to a real store, damage or delete rows with SQL, and read back through
// a ToolContext that holds that store. The plain tests pass hand-built rows and JSON to the
// summary, sanitising and filter functions and need no store. The last test hands a tool handler a
// call and waits on a promise for its outcome. Steps within a store test build on each other,
// since a damaged row stays damaged for the checks after it.
std::vector<std::string> ids_of(const std::vector<mcp::LocalGraphNode>& nodes) {
  std::vector<std::string> ids;
  for (const auto& node : nodes) ids.push_back(node.row.node_id);
  return ids;
}

// The temporary made for the argument dies at the end of the full expression, so the pointer may
// be used inside that one call and not kept.
const Json* ptr(const Json& value) { return &value; }

db::LocalNodeRow row_named(const std::string& id) {
  db::LocalNodeRow row;
  row.node_id = id;
  return row;
}

using McpGraphView = McpGraphFixture;

TEST_F(McpGraphView, AWorkspaceLoadsInListingOrderAndFailsWholeOnTheFirstBadPayload) {
  node("a", "ws-1", {{"role", "user"}});
  node("b", "ws-1", {{"execution_data", {{"meta", {{"quillbay_hidden_node", 1}}}}}});
  node("c", "ws-1", {{"threadId", "t-1"}});
  node("other", "ws-2");
  auto loaded = mcp::local_nodes_for_workspace(mcp::ToolContext{store}, "ws-1");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(ids_of(*loaded), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*loaded)[1].payload["threadId"], "t-1");

  // A payload that is not JSON, planted as another program would, and one nested past the
  // reader's depth limit: each fails the listing with its own node named, and nothing crashes.
  query("UPDATE local_nodes SET payload_json = '{not json' WHERE id = 'c'");
  auto bad = mcp::local_nodes_for_workspace(mcp::ToolContext{store}, "ws-1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32004);
  EXPECT_TRUE(bad.error().message.starts_with("Invalid local payload for node c: ")) << bad.error().message;

  // The brackets balance, so this is well-formed JSON and only its nesting of 100000 arrays makes
  // it fail.
  const std::string deep = R"({"id":"c","workspaceId":"ws-1","content":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  sql("UPDATE local_nodes SET payload_json = ?1 WHERE id = 'c'", deep);
  auto too_deep = mcp::local_nodes_for_workspace(mcp::ToolContext{store}, "ws-1");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().code, -32004);
  EXPECT_TRUE(too_deep.error().message.starts_with("Invalid local payload for node c: ")) << too_deep.error().message;

  // A store that cannot be read.
  ASSERT_TRUE(store->close());
  // The store is closed only after the other checks, because nothing can be read afterwards. The
  // code tells the cases apart: -32004 for a payload, -32006 for the store.
  auto failed = mcp::local_nodes_for_workspace(mcp::ToolContext{store}, "ws-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, -32006);
  EXPECT_TRUE(failed.error().message.starts_with("Failed to read local graph nodes: ")) << failed.error().message;
}

TEST_F(McpGraphView, OneNodesPayloadIsItsListedFormWhereTheListingHasIt) {
  node("a", "ws-1", {{"threadId", "t-1"}, {"content", "first"}});
  // A later write without a thread keeps the node's thread column; the listed form shows it.
  node("a", "ws-1", {{"content", "second"}});
  auto listed = mcp::local_node_payload(mcp::ToolContext{store}, "a");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)["threadId"], "t-1");
  EXPECT_EQ((*listed)["content"], "second");

  // Hidden from the listing: the payload as read.
  node("hidden", "ws-1", {{"execution_data", {{"meta", {{"quillbay_insight_run", 1}}}}}});
  auto hidden = mcp::local_node_payload(mcp::ToolContext{store}, "hidden");
  ASSERT_TRUE(hidden) << hidden.error().message;
  EXPECT_EQ((*hidden)["id"], "hidden");

  // A blank "workspaceId" falls back to "workspace_id"; a broken neighbour in that workspace only
  // costs the listed form.
  node("b", "ws-2", {{"workspaceId", "  "}, {"workspace_id", "ws-2"}, {"threadId", "t-2"}});
  node("broken", "ws-2");
  // The listing of ws-2 now fails as a whole, so b is answered from its own payload, which still
  // has t-2; asking for broken itself gives -32004.
  query("UPDATE local_nodes SET payload_json = 'nope' WHERE id = 'broken'");
  auto fallback = mcp::local_node_payload(mcp::ToolContext{store}, "b");
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ((*fallback)["threadId"], "t-2");

  EXPECT_EQ(mcp::local_node_payload(mcp::ToolContext{store}, "missing").error(),
            (PendingError{-32006, "Node missing was not found in the local Quillbay database."}));
  EXPECT_EQ(mcp::local_node_payload(mcp::ToolContext{store}, "broken").error().code, -32004);
  // A row with deleted_at set is reported in the same words as one that was never stored.
  query("UPDATE local_nodes SET deleted_at = '2024-01-01' WHERE id = 'a'");
  EXPECT_EQ(mcp::local_node_payload(mcp::ToolContext{store}, "a").error().message, "Node a was not found in the local Quillbay database.");

  // The reader shares one listing between the node's own read and its neighbours.
  mcp::GraphReader reader(mcp::ToolContext{store});
  // Reading b also reads the ws-2 listing, which fails on the broken node. With that node deleted
  // a fresh listing would succeed, so the failure expected next shows that the first result was
  // kept, error included.
  ASSERT_TRUE(reader.node_payload("b"));
  query("DELETE FROM local_nodes WHERE id = 'broken'");
  EXPECT_FALSE(reader.nodes("ws-2")) << "the listing read for the payload is the one kept";
  EXPECT_EQ(reader.node_row_workspace("b").value(), "ws-2");
  // An unknown id is a success holding no workspace, not an error.
  EXPECT_EQ(reader.node_row_workspace("gone").value(), std::nullopt);
}

TEST_F(McpGraphView, TheRepositoryComesFromThePayloadInOrderElseFromItsWorkspace) {
  // local_repo_path is NULL and is passed over; folder_path is empty but set, so it is taken and
  // repo_path is not reached. That gives the "" expected of the workspace folder case below.
  sql("INSERT INTO local_workspaces (id, name, local_repo_path, folder_path, repo_path, created_at, updated_at, "
      "local_updated_at) VALUES ('ws-repo', 'w', NULL, '', '/repo/remote', 'x', 'x', 0)");
  struct Case {
    std::string name;
    Json payload;
    Json expected;  // "git_repo_path" of the result; null: not set
  };
  const std::vector<Case> cases = {
      {"top level first", {{"repo_path", "/b"}, {"git_repo_path", "/a"}, {"execution_data", {{"git_repo_path", "/c"}}}}, "/a"},
      {"blank skipped", {{"git_repo_path", " "}, {"local_repo_path", "/l"}}, "/l"},
      {"execution data next", {{"execution_data", {{"worktree_path", "/w"}, {"repo_path", "/r"}}}}, "/r"},
      {"workspace folder taken even when empty", {{"workspaceId", "ws-repo"}}, ""},
      {"unknown workspace leaves it unset", {{"workspaceId", "ws-unknown"}}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "n" + std::to_string(n++);
    // Each node is written under ws-repo. The last case names ws-unknown in its payload and gets
    // nothing from the ws-repo row, so the payload's workspaceId decides where to look.
    node(id, "ws-repo", c.payload);
    auto metadata = mcp::local_node_metadata(mcp::ToolContext{store}, id);
    ASSERT_TRUE(metadata) << metadata.error().message;
    // value() gives null for an absent key, which is how the expected nullptr stands for a path
    // that was not set.
    EXPECT_EQ(metadata->value("git_repo_path", Json()), c.expected);
  }
  EXPECT_EQ(mcp::local_node_metadata(mcp::ToolContext{store}, "missing").error().code, -32006);
}

TEST(McpGraphNodeText, SummariesCommitsAndSavedSets) {
  auto summary = [](Json payload) { return mcp::node_summary({row_named("n1"), std::move(payload)}); };
  EXPECT_EQ(summary(Json::object()), "- n1 role=unknown status=unknown parent=- thread=- commit=- content=");
  // An absent status prints as unknown but an empty one stays empty, and the blanks around the
  // role are kept. Content is tidied: its newline becomes one space and the blanks at both ends
  // go.
  EXPECT_EQ(summary({{"role", " user "}, {"status", ""}, {"parent_id", "p"}, {"thread_id", "t"}, {"gitCommitSha", "abc"},
                     {"content", "  two\nlines  "}}),
            "- n1 role= user  status=unknown parent=p thread=t commit=abc content=two lines");
  // The limit is 140 characters, not bytes: 139 x and the two-byte letter make 140 characters in
  // 141 bytes, so a cut at byte 140 would split that letter. Only the y is dropped.
  const std::string long_content = std::string(139, 'x') + "\xC3\xA9" + "y";  // 141 characters
  EXPECT_EQ(summary({{"content", long_content}}),
            "- n1 role=unknown status=unknown parent=- thread=- commit=- content=" + std::string(139, 'x') +
                "\xC3\xA9\n...[truncated]");
  // A base commit alone: the summary shows no commit, the node's commit is the base.
  const Json base_only{{"base_commit_sha", "base1"}};
  EXPECT_NE(summary(base_only).find("commit=-"), std::string::npos);
  EXPECT_EQ(mcp::node_commit(base_only), "base1");
  // A blank string and a value that is not a string are both skipped, which leaves "g".
  EXPECT_EQ(mcp::node_commit({{"commit_sha", " "}, {"gitCommitSha", "g"}, {"output_commit_sha", 5}}), "g");
  EXPECT_EQ(mcp::node_commit(Json::array()), std::nullopt);

  using Ids = std::expected<std::vector<std::string>, std::string>;
  // Ids come back as stored, with the empty one and the duplicate kept.
  EXPECT_EQ(mcp::saved_node_ids(R"({"nodeIds":["a","","a"],"filters":null})"), (Ids{std::vector<std::string>{"a", "", "a"}}));
  EXPECT_EQ(mcp::saved_node_ids(R"({"nodeIds":[]})"), (Ids{std::vector<std::string>{}}));
  EXPECT_EQ(mcp::saved_node_ids(R"(["a"])"), (Ids{std::unexpected("Saved graph result has no nodeIds array.")}));
  EXPECT_EQ(mcp::saved_node_ids(R"({"nodeIds":["a",1]})"),
            (Ids{std::unexpected("Saved graph result contains a non-string node ID.")}));
  EXPECT_TRUE(mcp::saved_node_ids("{").error().starts_with("Saved graph result is invalid: "));
}

TEST(McpGraphNodeText, SanitisingRemovesToolDetailsOnly) {
  // The tool keys go from the top level and from execution_data, but the one under meta stays. A
  // timeline entry goes when its type is a string containing "tool" in any letter case, so
  // mcp_toolish is dropped while the number 7, the empty type and the bare string remain.
  const Json payload = {
      {"content", "hi"},
      {"tool_calls", {1}},
      {"toolCalls", {2}},
      {"execution_data",
       {{"tool_calls", {3}},
        {"toolCalls", {4}},
        {"meta", {{"tool_calls", 5}}},
        {"timeline", Json::array({{{"type", "thinking"}},
                                  {{"type", "TOOL_Result"}},
                                  {{"type", "tool_use"}},
                                  {{"type", "mcp_toolish"}},
                                  {{"type", 7}},
                                  {{"type", ""}},
                                  {{"text", "no type"}},
                                  "plain"})}}}};
  EXPECT_EQ(mcp::sanitize_node_payload(payload, true), payload);
  const Json shown = mcp::sanitize_node_payload(payload, false);
  EXPECT_EQ(shown, (Json{{"content", "hi"},
                         {"execution_data",
                          {{"meta", {{"tool_calls", 5}}},
                           {"timeline", Json::array({{{"type", "thinking"}}, {{"type", 7}}, {{"type", ""}},
                                                     {{"text", "no type"}}, "plain"})}}}}));
  EXPECT_EQ(mcp::sanitize_node_payload(Json::array({1}), false), Json::array({1}));
  // An execution_data that is not an object is left alone, and the top-level key is still removed.
  EXPECT_EQ(mcp::sanitize_node_payload({{"execution_data", "text"}, {"toolCalls", 1}}, false), (Json{{"execution_data", "text"}}));
}

TEST(McpGraphFilters, ValueAndNodeAndCommitMatching) {
  // Parsed from text so that the two have the number kinds a payload would have: 1 is an integer
  // and 1.0 a float, and they do not match although equal in value.
  const Json one_unsigned = common::parse_json("1").value();
  const Json one_float = common::parse_json("1.0").value();
  struct ValueCase {
    const char* name;
    Json actual;
    Json expected;
    bool matches;
  };
  // An actual array is searched element by element for the expected value, through nested arrays
  // too. An expected array therefore fails even against its own copy: neither "a" nor "b" equals
  // the array ["a","b"].
  const std::vector<ValueCase> values = {
      {"null matches anything", Json::array(), nullptr, true},
      {"integer against float", one_unsigned, one_float, false},
      {"float against float", one_float, 1.0, true},
      {"signed and unsigned non-negative are one kind", Json(int64_t{1}), one_unsigned, true},
      {"negative against non-negative", -1, one_unsigned, false},
      {"float inside an object", {{"a", one_unsigned}}, {{"a", one_float}}, false},
      {"equal objects", {{"a", {1, "x"}}, {"b", nullptr}}, {{"b", nullptr}, {"a", {1, "x"}}}, true},
      {"float inside an array inside an object", {{"a", {one_unsigned}}}, {{"a", {one_float}}}, false},
      {"array containment", {"x", "tag"}, "tag", true},
      {"nested array containment", Json::array({Json::array({"deep"})}), "deep", true},
      {"empty array matches nothing", Json::array(), "x", false},
      {"expected array never matches", {"a", "b"}, {"a", "b"}, false},
      {"case counts", "Tag", "tag", false},
      {"booleans", true, true, true},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp::filter_value_matches(c.actual, c.expected), c.matches);
  }

  // Nesting far past any payload's, walked without recursion.
  Json deep = "x";
  for (int i = 0; i < 100000; ++i) {
    Json wrapper = Json::array();
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  EXPECT_TRUE(mcp::filter_value_matches(deep, "x"));
  EXPECT_TRUE(mcp::json_values_equal(deep, deep));

  // The row's id and the payload's differ, and status is set both in execution_data and in meta,
  // so the cases show which one is read: payload-id, and inner ahead of meta.
  const mcp::LocalGraphNode node{
      row_named("row-id"),
      {{"id", "payload-id"},
       {"parent_id", "p"},
       {"threadId", "t"},
       {"workspace_id", "w"},
       {"controlledByNodeId", "c"},
       {"tags", {"red", "blue"}},
       {"execution_data", {{"status", "inner"}, {"meta", {{"label", "m"}, {"status", "meta"}}}}}}};
  struct NodeCase {
    const char* name;
    Json filters;
    bool matches;
  };
  // A null filter asks only that the key exist: status matches although its value is inner, while
  // missing, found nowhere, does not. One failing pair is enough to reject, so tags red does not
  // help when label is m and not other.
  const std::vector<NodeCase> nodes = {
      {"no filter object", "text", true},
      {"empty filter", Json::object(), true},
      {"nodeId is the payload's id", {{"nodeId", "payload-id"}}, true},
      {"not the row's id", {{"node_id", "row-id"}}, false},
      {"parent alias", {{"parentId", "p"}}, true},
      {"thread alias", {{"thread_id", "t"}}, true},
      {"workspace alias", {{"workspaceId", "w"}}, true},
      {"controller alias", {{"controlled_by_node_id", "c"}}, true},
      {"execution data", {{"status", "inner"}}, true},
      {"meta last", {{"label", "m"}}, true},
      {"null needs the key", {{"status", nullptr}}, true},
      {"null on a missing key", {{"missing", nullptr}}, false},
      {"tag contained", {{"tags", "red"}}, true},
      {"array of strings never matches", {{"status", {"inner"}}}, false},
      {"every pair must match", {{"tags", "red"}, {"label", "other"}}, false},
  };
  for (const auto& c : nodes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp::node_matches_filters(node, &c.filters), c.matches);
  }
  EXPECT_TRUE(mcp::node_matches_filters(node, nullptr));

  const Json commit = {{"sha", "abc"}, {"authorName", "Ann"}, {"totalAdditions", 0}, {"sourceKind", "agent"}};
  EXPECT_TRUE(mcp::commit_matches_filters(commit, ptr(Json{{"total_additions", 0}})));
  EXPECT_FALSE(mcp::commit_matches_filters(commit, ptr(Json{{"totalAdditions", 0.0}})));
  // Only some names have an alias: total_additions and source_kind reach the camel-case keys,
  // author_name does not.
  EXPECT_FALSE(mcp::commit_matches_filters(commit, ptr(Json{{"author_name", "Ann"}})));
  EXPECT_TRUE(mcp::commit_matches_filters(commit, ptr(Json{{"authorName", "Ann"}, {"source_kind", "agent"}})));
  EXPECT_TRUE(mcp::commit_matches_filters(commit, nullptr));
}

// A tool works with the store its call was handed when it was dispatched, never looking one up on
// the handle: this handle manages none.
TEST_F(McpGraphView, AToolReadsTheStoreItsCallWasHanded) {
  node("a", "ws-1", {{"threadId", "t-1"}});
  // An application without a store: a handler that asked this handle for one would get nullptr and
  // could not read the node written above.
  app::AppHandle& bare = test_support::program_lifetime_app(dir / "bare");
  ASSERT_EQ(bare.try_state<db::Store>(), nullptr);
  const mcp::ToolTable tools = mcp::build_tool_table();
  const mcp::ToolHandler* handler = tools.find("list_thread_sessions");
  ASSERT_NE(handler, nullptr);
  auto call = std::make_shared<const mcp::ToolCall>(mcp::ToolCall{
      bare, Json(1), "1", app::McpCaller{"run-1", "a", "ws-1"}, "list_thread_sessions", std::nullopt,
      mcp::ToolContext{store}});
  // The callback holds this local promise by reference, so the promise has to outlive the answer;
  // it also lets the test wait for an answer given after the handler returns.
  std::promise<mcp::ToolOutcome> answered;
  auto pending = std::make_shared<mcp::PendingToolCall>([&](mcp::ToolOutcome outcome) { answered.set_value(outcome); });
  (*handler)(call, pending);
  auto answer = answered.get_future();
  // The wait has a bound so that a call that is not answered fails the test instead of hanging it.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const mcp::ToolOutcome outcome = answer.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ((*outcome)["content"][0]["text"], "Source: local Quillbay database\nWorkspace: ws-1\nThread sessions: 0\n\n");
}

}  // namespace
