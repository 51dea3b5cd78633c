// The thread and commit tools over a real store: threads made through the thread-session family,
// nodes through the node upsert, commits imported through the commit-graph family, and every call
// made through the real endpoint with a run's secret for workspace ws-1.
#include <gtest/gtest.h>

#include "db/settings/settings.h"
#include "db/workspaces/threads.h"
#include "graph/commit_import.h"
#include "graph_fixture.h"

namespace {

using common::Json;

// Holds a run's secret bound to ws-1 and a second workspace, ws-2, so that tests can tell the
// caller's own workspace from one named in the arguments. Threads and nodes are added by the tests
// themselves, as their order of writing is part of what is checked.
class McpThreadsFixture : public mcp_test::McpGraphFixture {
 protected:
  void SetUp() override {
    McpGraphFixture::SetUp();
    // The user "me" and both workspaces are written first; thread() later creates its sessions in
    // the name of this same user.
    sql("INSERT INTO local_app_kv (key, value, created_at, updated_at) VALUES ('local_user_id', 'me', 1, 1)");
    sql("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
        "cloud_backup_enabled, cloud_account_id) VALUES ('ws-1', 'me', 'one', 'c', 'u', 1, 0, NULL), "
        "('ws-2', 'me', 'two', 'c', 'u', 1, 0, NULL)");
    start_all();
    secret = issue("run-1", "node-1", "ws-1");
  }

  void thread(const std::string& id, const std::string& status, std::optional<std::string> title,
              const std::string& workspace = "ws-1", std::optional<std::string> base_commit = std::nullopt) {
    // Moves the clock on by a second so that no two threads share a creation time; with equal
    // times their order in a listing would not be settled by time.
    clock->advance_millis(1000);
    db::ThreadSessionPayload payload;
    payload.id = id;
    payload.workspace_id = workspace;
    payload.status = status;
    payload.title = std::move(title);
    payload.base_commit_sha = std::move(base_commit);
    auto created = store->write(
        [&](db::Tx& tx) { return db::workspaces::local_first_create_thread_session(tx, "me", payload); });
    // A failed ASSERT leaves this helper, not the test that called it, so later checks in the test
    // may fail as a consequence.
    ASSERT_TRUE(created) << created.error();
  }

  // Returns the whole response, so a test can look at either its result or its error. Without a
  // workspace_id argument the call falls to ws-1, the workspace of the secret.
  Json run(const std::string& tool, const Json& arguments = Json::object()) { return call(secret, tool, arguments); }

  std::string secret;
};

TEST_F(McpThreadsFixture, ListsThreadsInTheStoresOrderWithTheirNodeCounts) {
  thread("t-main", "active", "Main", "ws-1", "c0ffee");  // its first node is set by the first node written
  thread("t-done", "done", std::nullopt);
  thread("t-new", "active", std::nullopt);
  thread("t-other", "active", "Elsewhere", "ws-2");
  // Both spellings of the thread key count: n1 uses threadId and n2 uses thread_id, which together
  // give t-main its nodes=2.
  node("n1", "ws-1", {{"threadId", "t-main"}, {"role", "user"}});
  node("n2", "ws-1", {{"thread_id", "t-main"}, {"role", "assistant"}});
  node("n3", "ws-1", {{"threadId", "t-done"}});
  node("n4", "ws-1", {{"threadId", "ghost"}});  // a thread that is not listed: counted nowhere
  node("n5", "ws-2", {{"threadId", "t-main"}});  // another workspace
  // The order is not that of creation: t-done was made second but comes after both active threads.
  // A "-" stands for a value that is absent. t-done shows nodes=1 beside first_node=-, so the
  // count is not derived from the first node or the other way round.
  EXPECT_EQ(text_of(run("list_thread_sessions")),
            "Source: local Quillbay database\n"
            "Workspace: ws-1\n"
            "Thread sessions: 3\n\n"
            "- t-main status=active source=user base_commit=c0ffee first_node=n1 nodes=2 title=Main\n"
            "- t-new status=active source=user base_commit=- first_node=- nodes=0 title=-\n"
            "- t-done status=done source=user base_commit=- first_node=- nodes=1 title=-\n");

  // The calling run's workspace, or the one named.
  EXPECT_TRUE(text_of(run("list_thread_sessions", {{"workspace_id", "ws-2"}}))
                  .starts_with("Source: local Quillbay database\nWorkspace: ws-2\nThread sessions: 1\n\n- t-other "));
  EXPECT_TRUE(text_of(run("list_thread_sessions", {{"workspace_id", "ws-1"}})).starts_with("Source:"));
}

TEST_F(McpThreadsFixture, ReadsAThreadsNodesInFinalisationOrder) {
  thread("t-main", "active", "Main");
  node("a", "ws-1", {{"threadId", "t-main"}, {"role", "user"}, {"content", "first\nline"}});
  node("b", "ws-1", {{"threadId", "t-main"}, {"role", "assistant"}, {"status", "completed"}, {"parentId", "a"},
                     {"output_commit_sha", "c0ffee"}});
  node("c", "ws-1", {{"threadId", "t-main"}});
  node("x", "ws-1", {{"threadId", "t-other"}});
  // Writing an existing id updates that node: the total stays at 3, the old two-line content is
  // gone, and "a" moves from first place to last.
  node("a", "ws-1", {{"threadId", "t-main"}, {"role", "user"}, {"content", "rewritten"}});  // now the latest write

  // Absent fields differ in how they print: role and status become "unknown", parent and commit
  // become "-", and content stays empty.
  EXPECT_EQ(text_of(run("read_thread", {{"thread_id", "t-main"}})),
            "Source: local Quillbay database\n"
            "Workspace: ws-1\n"
            "Thread: t-main\n"
            "Session status: active source=user title=Main\n"
            "Nodes: 3 returned=3\n\n"
            "- b role=assistant status=completed parent=a thread=t-main commit=c0ffee content=\n"
            "- c role=unknown status=unknown parent=- thread=t-main commit=- content=\n"
            "- a role=user status=unknown parent=- thread=t-main commit=- content=rewritten\n");

  // The limit cuts the page after ordering, so the one node returned is b, the first in order,
  // while "Nodes: 3" still counts the whole thread.
  const std::string paged = text_of(run("read_thread", {{"thread_id", "t-main"}, {"max_nodes", 1}}));
  EXPECT_NE(paged.find("Nodes: 3 returned=1\n\n- b "), std::string::npos) << paged;
  EXPECT_EQ(paged.find("- c "), std::string::npos) << paged;
  // Zero is a real limit that returns no nodes; it does not mean "no limit".
  EXPECT_TRUE(text_of(run("read_thread", {{"thread_id", "t-main"}, {"max_nodes", 0}})).ends_with("Nodes: 3 returned=0\n\n"));

  // Nodes carry a thread no session row names.
  EXPECT_EQ(text_of(run("read_thread", {{"thread_id", "t-other"}})),
            "Source: local Quillbay database\nWorkspace: ws-1\nThread: t-other\n"
            "Session: not found in local thread_sessions table; showing matching nodes only.\n"
            "Nodes: 1 returned=1\n\n"
            "- x role=unknown status=unknown parent=- thread=t-other commit=- content=\n");
}

TEST_F(McpThreadsFixture, ReadThreadOfAnotherWorkspaceReadsAsMissingUnlessNamed) {
  thread("t-far", "active", "Far", "ws-2");
  node("far-1", "ws-2", {{"threadId", "t-far"}});
  // The thread exists in ws-2, yet the reply has the same form as for an id that no session has:
  // no error, and no hint that the thread lives elsewhere.
  EXPECT_EQ(text_of(run("read_thread", {{"thread_id", "t-far"}})),
            "Source: local Quillbay database\nWorkspace: ws-1\nThread: t-far\n"
            "Session: not found in local thread_sessions table; showing matching nodes only.\n"
            "Nodes: 0 returned=0\n\n");
  // Naming the workspace is enough to reach the thread, with the same secret that is bound to
  // ws-1.
  EXPECT_NE(text_of(run("read_thread", {{"thread_id", "t-far"}, {"workspace_id", "ws-2"}})).find("- far-1 "),
            std::string::npos);
  EXPECT_EQ(run("read_thread", Json::object())["error"], error_of(-32602, "thread_id is required"));
  EXPECT_EQ(run("read_thread", {{"thread_id", 5}})["error"], error_of(-32602, "thread_id is required"));

  // A run without a workspace: the workspace is resolved before the thread id is looked at.
  const std::string homeless = issue("run-2", "node-2", std::nullopt);
  // Both the thread id and the workspace are missing in this call, so the message shows which
  // check comes first.
  EXPECT_EQ(call(homeless, "read_thread", Json::object())["error"], error_of(-32602, "Missing workspace_id"));
}

TEST_F(McpThreadsFixture, StoreFailuresAndBadPayloadsAreReported) {
  thread("t-main", "active", "Main");
  // A valid node that fills a page of one, so that the call with max_nodes 1 fails on account of a
  // node it would not have returned.
  node("shown", "ws-1", {{"threadId", "t-main"}});
  // Invalid payloads outside the page (in no thread, or past max_nodes) still fail the whole call,
  // with the parser's own text (the listing completes an object payload's thread keys first, so a
  // column is counted in the listed text).
  const std::string deep = "{\"threadId\":\"t-other\",\"x\":" + std::string(600, '[') + std::string(600, ']') + "}";
  // The first message is built from the parser's own error, so it follows the parser's wording.
  // The second stops before the column number, which depends on the thread keys added to the text;
  // hence the prefix comparison below.
  const struct {
    std::string payload, message;
  } cases[] = {
      {"{not json", "Invalid local payload for node bad: " + common::parse_json("{not json").error()},
      {deep, "Invalid local payload for node bad: recursion limit exceeded at line 1 column "},
  };
  for (const auto& c : cases) {
    // The id "bad" is used again in each round, so the row of the round before has to go first. In
    // the first round this deletes nothing.
    sql("DELETE FROM local_nodes WHERE id = 'bad'");
    // The row is inserted directly, not through the node upsert the other tests use, and the
    // payload is bound as a parameter so that its quotes and brackets reach the column unchanged.
    sql("INSERT INTO local_nodes (id, workspace_id, role, payload_json, created_at, updated_at, local_updated_at) "
        "VALUES ('bad', 'ws-1', 'user', ?1, 'c', 'u', 1)",
        c.payload);
    for (const Json& failed : {run("list_thread_sessions"), run("read_thread", {{"thread_id", "t-main"}}),
                               run("read_thread", {{"thread_id", "t-main"}, {"max_nodes", 1}})}) {
      EXPECT_EQ(failed["error"]["code"], -32004) << failed;
      EXPECT_TRUE(failed["error"]["message"].get<std::string>().starts_with(c.message)) << failed;
    }
  }

  // The last bad node is still stored, yet the calls now report the thread table under another
  // code, -32006 instead of -32004. The sessions are therefore read before node payloads are
  // parsed.
  sql("DROP TABLE thread_sessions");
  for (const Json& failed : {run("list_thread_sessions"), run("read_thread", {{"thread_id", "t-main"}})}) {
    EXPECT_EQ(failed["error"]["code"], -32006) << failed;
    EXPECT_TRUE(failed["error"]["message"].get<std::string>().starts_with("Failed to read local thread sessions: "))
        << failed;
  }
}

// ---- query_commits ------------------------------------------------------------------------------

db::LocalCommitImport commit(const std::string& sha, std::vector<std::string> parents,
                             std::optional<std::string> committed, const std::string& kind = "agent",
                             std::optional<std::string> node = std::nullopt) {
  // The order of parents carries meaning: the first one becomes the first parent. The subject is
  // derived from the sha so that expected listings can be written out by hand.
  db::LocalCommitImport record;
  record.sha = sha;
  record.parents = std::move(parents);
  record.subject = "subject of " + sha;
  record.author_name = "Ann";
  record.committed_at = committed;
  record.source_kind = kind;
  record.produced_by_node_id = std::move(node);
  return record;
}

class McpThreadsCommits : public McpThreadsFixture {
 protected:
  // The history is built so that commit time and ancestry disagree: c3 is a child of c2 but is
  // dated a day before it. m1 has two parents, c3 first and then c2. "far" shares the ref name
  // with ws-1's commits, so nothing but the workspace keeps it apart.
  void SetUp() override {
    McpThreadsFixture::SetUp();
    import({commit("c1", {}, "2026-01-01T00:00:00Z", "external"),
            commit("c2", {"c1"}, "2026-01-03T00:00:00Z", "agent", "node-a"),
            commit("c3", {"c2"}, "2026-01-02T00:00:00Z", "agent", "node-b"),
            commit("m1", {"c3", "c2"}, "2026-01-04T00:00:00Z", "merge")},
           "refs/heads/main");
    import({commit("u1", {}, std::nullopt, "external")}, std::nullopt);  // no date at all
    import({commit("far", {}, "2026-01-01T00:00:00Z")}, "refs/heads/main", "ws-2");
  }
  void import(std::vector<db::LocalCommitImport> records, std::optional<std::string> ref,
              const std::string& workspace = "ws-1") {
    auto imported = graph::import_local_commits_with_parent_closure(*store, workspace, std::move(records), ref, std::nullopt);
    ASSERT_TRUE(imported) << imported.error();
  }
  // Reads the structured metadata, not the text, and keeps its order. It is meant for successful
  // responses, as an error carries no result to read.
  static std::vector<std::string> shas(const Json& response) {
    std::vector<std::string> out;
    for (const auto& c : response["result"]["metadata"]["commits"]) out.push_back(c["sha"]);
    return out;
  }
};

TEST_F(McpThreadsCommits, OrdersUndatedFirstThenByCommitTimeAndPages) {
  Json all = run("query_commits");
  // Sorting is by date, not by ancestry, so c3 of 2 January comes before its parent c2 of 3
  // January.
  EXPECT_EQ(shas(all), (std::vector<std::string>{"u1", "c1", "c3", "c2", "m1"}));
  EXPECT_EQ(text_of(all),
            "Source: local Quillbay database\nWorkspace: ws-1\nMatched commits: 5\n"
            "Returned commits: 5 (offset=0, limit=50)\n\n"
            "- u1 source=external node=- subject=subject of u1\n"
            "- c1 source=external node=- subject=subject of c1\n"
            "- c3 source=agent node=node-b subject=subject of c3\n"
            "- c2 source=agent node=node-a subject=subject of c2\n"
            "- m1 source=merge node=- subject=subject of m1\n");
  const Json& first = all["result"]["metadata"]["commits"][0];
  // A commit without a date keeps the key with a null value; it is not left out, which the fixed
  // count of 12 keys below relies on.
  EXPECT_EQ(first["committedAt"], nullptr);
  EXPECT_EQ(first["authorName"], "Ann");
  EXPECT_EQ(first.size(), 12u) << first;
  EXPECT_FALSE(all["result"]["metadata"].contains("parents"));
  EXPECT_FALSE(all["result"]["metadata"].contains("observations"));

  // The offset applies to the ordered list: it skips u1, and the limit of 2 then takes c1 and c3.
  // The matched count stays at 5, so a caller can tell that more remain.
  Json page = run("query_commits", {{"limit", 2}, {"offset", 1}});
  EXPECT_EQ(shas(page), (std::vector<std::string>{"c1", "c3"}));
  EXPECT_NE(text_of(page).find("Matched commits: 5\nReturned commits: 2 (offset=1, limit=2)\n"), std::string::npos);
  // An offset past the end gives an empty array and the usual header, not an error.
  Json past = run("query_commits", {{"offset", 9}});
  EXPECT_EQ(past["result"]["metadata"]["commits"], Json::array());
  EXPECT_NE(text_of(past).find("Returned commits: 0 (offset=9, limit=50)\n\n"), std::string::npos);
}

TEST_F(McpThreadsCommits, FiltersBySnakeCaseOrRecordKeys) {
  struct Case {
    Json filters;
    std::vector<std::string> shas;
  };
  // Several filters must all match: Ann wrote all five, but source_kind external leaves u1 and c1.
  // Filtering on first parent c2 finds c3 and not m1, for which c2 is the second parent. A value
  // that is not an object is ignored, as if no filter had been given.
  const std::vector<Case> cases = {
      {{{"source_kind", "agent"}}, {"c3", "c2"}},
      {{{"sourceKind", "merge"}}, {"m1"}},
      {{{"produced_by_node_id", "node-a"}}, {"c2"}},
      {{{"first_parent_sha", "c2"}}, {"c3"}},
      {{{"author_name", "Ann"}}, {}},  // no mapping: the record has no such key
      {{{"authorName", "Ann"}, {"source_kind", "external"}}, {"u1", "c1"}},
      {{{"committedAt", nullptr}}, {"u1", "c1", "c3", "c2", "m1"}},  // null matches anything present
      {Json::object(), {"u1", "c1", "c3", "c2", "m1"}},
      {"not an object", {"u1", "c1", "c3", "c2", "m1"}},
  };
  for (const auto& c : cases) {
    Json response = run("query_commits", {{"filters", c.filters}});
    EXPECT_EQ(shas(response), c.shas) << c.filters;
    // The matched count is taken after filtering, so it equals the number of expected shas here,
    // where no case reaches the default limit of 50.
    EXPECT_NE(text_of(response).find("Matched commits: " + std::to_string(c.shas.size()) + "\n"), std::string::npos)
        << c.filters;
  }
}

TEST_F(McpThreadsCommits, IncludesTheWholeWorkspacesLinksAndObservations) {
  // The limit is set below the number of commits on purpose: it shortens the commits to two but
  // must leave the links and observations of the workspace complete.
  Json response = run("query_commits", {{"limit", 2}, {"include_parents", true}, {"include_observations", true}});
  const Json& metadata = response["result"]["metadata"];
  EXPECT_EQ(metadata["commits"].size(), 2u);
  EXPECT_EQ(metadata["parents"].size(), 4u) << metadata["parents"];  // c2, c3 and both of m1's
  EXPECT_EQ(metadata["parents"][0], (Json{{"childSha", "c2"}, {"parentSha", "c1"}, {"parentIndex", 0}}));
  // Five observations match the five commits of ws-1, u1 included although it was imported without
  // a ref. The ASSERT guards the index on the next line.
  ASSERT_EQ(metadata["observations"].size(), 5u) << metadata["observations"];
  const Json& observed = metadata["observations"][0];
  EXPECT_EQ(observed["commitSha"], "c1");
  EXPECT_EQ(observed["gitRef"], "refs/heads/main");
  // The time comes from the clock at import, so the test checks its form and not its value.
  EXPECT_TRUE(observed["firstSeenAt"].get<std::string>().ends_with("Z")) << observed;
  for (const auto& o : metadata["observations"]) EXPECT_NE(o["commitSha"], "far");

  EXPECT_EQ(shas(run("query_commits", {{"workspace_id", "ws-2"}})), std::vector<std::string>{"far"});
  // This comes last because the store can't serve commits afterwards. The call below doesn't ask
  // for parents and still fails, so the links are read in any case.
  sql("DROP TABLE local_commit_parents");
  Json failed = run("query_commits");
  EXPECT_EQ(failed["error"]["code"], -32006) << failed;
  EXPECT_TRUE(failed["error"]["message"].get<std::string>().starts_with("Failed to read local commits: ")) << failed;
}

TEST_F(McpThreadsCommits, AnEmptyWorkspaceIsNotAnError) {
  // No row was ever written for ws-empty, not even in local_workspaces, so the tools must not
  // depend on the workspace being known.
  const std::string other = issue("run-3", "node-3", "ws-empty");
  Json response = call(other, "query_commits", {{"include_parents", true}});
  EXPECT_EQ(text_of(response),
            "Source: local Quillbay database\nWorkspace: ws-empty\nMatched commits: 0\n"
            "Returned commits: 0 (offset=0, limit=50)\n\n");
  // A list that was asked for is present even when empty, while observations, not asked for, has
  // no key at all.
  EXPECT_EQ(response["result"]["metadata"], (Json{{"commits", Json::array()}, {"parents", Json::array()}}));
  EXPECT_EQ(text_of(call(other, "list_thread_sessions")),
            "Source: local Quillbay database\nWorkspace: ws-empty\nThread sessions: 0\n\n");
}

}  // namespace
