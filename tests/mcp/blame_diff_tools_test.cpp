// Blame and diff of the agents' commits through the real endpoint, on repositories made with the
// real git (fixed dates) and nodes that name their commits and repository.
#include "mcp/blame_diff_tools.h"

#include <gtest/gtest.h>

#include "mcp/graph_fixture.h"
#include "support/git_repo.h"

namespace {

using namespace mcp_test;

std::string lines(int from, int to, const std::string& changed_at = "", int changed = 0) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (i == changed ? changed_at : "line " + std::to_string(i)) + "\n";
  return text;
}

class McpBlameDiff : public McpGraphFixture {
 protected:
  // The base SetUp has to come first, because it opens the store that node() writes to.
  void SetUp() override {
    McpGraphFixture::SetUp();
    node("node-1", "ws-1");
    start_all();
  }
  // A node of ws-1 at the commit, in this repository.
  void commit_node(const std::string& id, const std::string& commit, Json extra = Json::object()) {
    // Set after the caller's extras, so this repository wins over a path given there. An empty
    // commit leaves the key out altogether, which is how a node with a repository but no commit is
    // made.
    extra["git_repo_path"] = repo.path().string();
    if (!commit.empty()) extra["output_commit_sha"] = commit;
    node(id, "ws-1", extra);
  }
  // Calls with the run's own secret, whose workspace is ws-1; nodes of ws-2 are therefore foreign
  // to it.
  Json tool(const std::string& name, const Json& arguments) { return call(own_secret(), name, arguments); }
  // Nodes for the refusals: "a" at a commit, one without a repository, one without a commit, and
  // one of another workspace.
  void seed_refusals() {
    repo.write("f.txt", "x\n");
    const std::string commit = repo.commit_all("c");
    commit_node("a", commit);
    node("no-repo", "ws-1", {{"output_commit_sha", commit}});
    commit_node("no-commit", "");
    // Repository and commit are both good here, so only the workspace can be the reason for
    // refusing this node.
    node("far", "ws-2", {{"git_repo_path", repo.path().string()}, {"output_commit_sha", commit}});
  }
  struct Case {
    Json arguments;
    Json error;
  };

  // The base class is built before this member, so `dir` is ready when the path is formed.
  test_support::GitRepo repo{dir / "repo"};
};

using McpBlame = McpBlameDiff;
using McpDiff = McpBlameDiff;

TEST_F(McpBlame, EachLineNamesTheCommitThatLastChangedIt) {
  // Eleven lines, one more than the ten entries the text reply lists, so that the truncation mark
  // must appear.
  repo.write("f.txt", lines(1, 11));
  const std::string first = repo.commit_all("first");
  repo.write("f.txt", lines(1, 11, "changed three", 3));
  const std::string second = repo.commit_all("second");
  commit_node("n", second);

  // The same expectations hold with and without the two flags: the content and the base mark are
  // in the reply even when not asked for.
  for (const Json& extra : {Json::object(), Json{{"include_context", true}, {"include_content", true}}}) {
    Json args{{"node_id", "n"}, {"file_path", "f.txt"}};
    args.update(extra);
    Json reply = tool("graph_blame", args);
    // Eleven entries for eleven lines: neighbouring lines of the same commit are not merged into
    // one range.
    std::string expected = "Blame for f.txt (node n)\nCommit: " + second + "\nTotal lines: 11\nEntries: 11\n";
    for (int i = 1; i <= 10; ++i)
      expected += "- lines " + std::to_string(i) + "-" + std::to_string(i) + ": " + (i == 3 ? second + " (base)" : first) + "\n";
    EXPECT_EQ(text_of(reply), expected + "... (truncated)\n");
    const Json& blame = reply["result"]["metadata"]["blame"];
    // Inside the blame object "node_id" holds the commit, not the graph node's id "n".
    EXPECT_EQ(blame["node_id"], second);
    EXPECT_EQ(blame["total_lines"], 11);
    EXPECT_EQ(blame["entries"][2], (Json{{"author_node_id", second}, {"content", "changed three"}, {"is_base", true},
                                         {"line_end", 3}, {"line_start", 3}}));
    // The expected hash is git's own blob id for the file at that commit.
    EXPECT_EQ(blame["file_hash"], repo.git({"rev-parse", second + ":f.txt"}));
    EXPECT_EQ(blame["warnings"], Json::array());
    EXPECT_EQ(reply["result"]["metadata"]["node"]["git_repo_path"], repo.path().string());
  }

  // A path the commit does not have is an answer.
  Json missing = tool("graph_blame", {{"node_id", "n"}, {"file_path", "nope.txt"}});
  EXPECT_EQ(text_of(missing), "Blame for nope.txt (node n)\nCommit: " + second + "\nTotal lines: 0\nEntries: 0\n");
  EXPECT_EQ(missing["result"]["metadata"]["blame"]["file_exists"], false);
  EXPECT_EQ(missing["result"]["metadata"]["blame"]["file_hash"], nullptr);
  EXPECT_EQ(missing["result"]["metadata"]["blame"]["warnings"], Json::array({"File not found at commit"}));

  // A node with only a base commit blames that commit.
  node("based", "ws-1", {{"git_repo_path", repo.path().string()}, {"base_commit_sha", first}});
  EXPECT_NE(text_of(tool("graph_blame", {{"node_id", "based"}, {"file_path", "f.txt"}})).find("- lines 3-3: " + first + " (base)\n"),
            std::string::npos);
}

TEST_F(McpBlame, TheHashIsOfTheRawBytesAndStoredRevisionsCannotBeOptions) {
  // \xE9 and \xEF are single Latin-1 bytes that are not valid UTF-8 here. A hash taken after
  // converting the text would differ from git's blob id.
  const std::string latin1 = "caf\xE9\nna\xEFve\n";
  repo.write("latin1.txt", latin1);
  const std::string commit = repo.commit_all("latin-1");
  commit_node("n", commit);
  Json reply = tool("graph_blame", {{"node_id", "n"}, {"file_path", "latin1.txt"}});
  EXPECT_EQ(reply["result"]["metadata"]["blame"]["file_hash"], repo.git({"rev-parse", commit + ":latin1.txt"}));

  // The file git would create if it took the stored revision as its --output option.
  const fs::path planted = dir / "planted.txt";
  commit_node("evil", "--output=" + planted.string());
  Json refused = tool("graph_blame", {{"node_id", "evil"}, {"file_path", "latin1.txt"}});
  EXPECT_EQ(refused["error"]["code"], -32006);
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("must not begin with"), std::string::npos) << refused;
  // The bad revision is tried on either side, once for the whole tree and once for a single file.
  // Diff answers with -32007 where blame gave -32006.
  EXPECT_EQ(tool("graph_diff", {{"from_node_id", "evil"}, {"to_node_id", "n"}})["error"]["code"], -32007);
  EXPECT_EQ(tool("graph_diff", {{"from_node_id", "n"}, {"to_node_id", "evil"}, {"file_path", "x"}})["error"]["code"], -32007);
  // Has to follow all three calls, since any one of them could have written the file.
  EXPECT_FALSE(fs::exists(planted));
}

TEST_F(McpBlame, RefusalsComeInTheirOrder) {
  seed_refusals();
  // The second row lacks a path and also names a node without a repository; the argument error
  // wins. A node of another workspace gets the same message as one that does not exist, so its
  // existence is not given away.
  const std::vector<Case> cases = {
      {{{"node_id", 5}, {"file_path", "f.txt"}}, error_of(-32602, "node_id and file_path are required")},
      {{{"node_id", "no-repo"}}, error_of(-32602, "node_id and file_path are required")},
      {{{"node_id", "gone"}, {"file_path", "f.txt"}}, error_of(-32006, "Node gone was not found in the local Quillbay database.")},
      {{{"node_id", "far"}, {"file_path", "f.txt"}}, error_of(-32006, "Node far was not found in the local Quillbay database.")},
      {{{"node_id", "no-repo"}, {"file_path", "f.txt"}}, error_of(-32006, "Could not resolve git repository path for this node.")},
      {{{"node_id", "no-commit"}, {"file_path", "f.txt"}}, error_of(-32006, "This node does not have a finalized git commit.")},
  };
  for (const Case& c : cases) EXPECT_EQ(tool("graph_blame", c.arguments)["error"], c.error) << c.arguments;
}

// The test process works inside the repository for a while, as an application started there does.
class WorkingFolder {
 public:
  // before_ is filled in the initializer list, ahead of the change of folder. The working folder
  // belongs to the whole process, so the destructor puts it back even when a failed assertion
  // leaves the test early.
  explicit WorkingFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

// A stored repository path that is not absolute names no repository: the tools answer that they
// cannot resolve one, even with the application working inside a repository that has the commit,
// and never pass over it to a later key or the workspace's folder.
TEST_F(McpBlameDiff, AStoredPathThatIsNotAbsoluteNamesNoRepository) {
  repo.write("f.txt", "secret\n");
  const std::string first = repo.commit_all("first");
  repo.write("f.txt", "secret too\n");
  const std::string second = repo.commit_all("second");
  commit_node("real", first);
  // The second row adds a good absolute path under another key, which must not rescue the relative
  // one before it.
  const Json stored[] = {
      {{"git_repo_path", "."}},
      {{"git_repo_path", "."}, {"repo_path", repo.path().string()}},
      {{"local_repo_path", "./"}},
      {{"execution_data", {{"worktree_path", "."}}}},
      {{"git_repo_path", ""}, {"repo_path", "repo"}},
  };
  // From here on "." is a repository that holds the stored commit, so a tool that resolved it
  // would succeed and the test would notice.
  const WorkingFolder inside(repo.path());
  int n = 0;
  // Copied by value because the commit is added to each payload and the table is const.
  for (Json payload : stored) {
    const std::string id = "relative-" + std::to_string(n++);
    payload["output_commit_sha"] = second;
    node(id, "ws-1", payload);
    EXPECT_EQ(tool("graph_blame", {{"node_id", id}, {"file_path", "f.txt"}})["error"],
              error_of(-32006, "Could not resolve git repository path for this node."))
        << payload;
    // The "from" node is sound, so the refusal can come only from the relative path on the "to"
    // side.
    EXPECT_EQ(tool("graph_diff", {{"from_node_id", "real"}, {"to_node_id", id}, {"include_content", true}})["error"],
              error_of(-32006, "Could not resolve git repository path for diff."))
        << payload;
  }
}

TEST_F(McpDiff, WholeTreeAndOneFileDiffsBetweenTwoNodes) {
  // These five lines stay the same through the move below, which lets git pair the two names as a
  // rename.
  repo.write("moved.txt", lines(1, 5));
  const std::string base = repo.commit_all("base");
  for (int i = 0; i < 25; ++i) repo.write("file-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", "x\n");
  repo.git({"mv", "moved.txt", "renamed.txt"});
  const std::string many = repo.commit_all("many");
  commit_node("from", base);
  commit_node("to", many);

  Json whole = tool("graph_diff", {{"from_node_id", "from"}, {"to_node_id", "to"}});
  // The rename counts as one change, not as an addition and a deletion: 25 new files and 1 renamed
  // make the 26 entries.
  std::string expected = "From commit: " + base + "\nTo commit: " + many + "\nFiles: +25 ~1 -0\n";
  const Json& files = whole["result"]["metadata"]["diff"]["files"];
  ASSERT_EQ(files.size(), 26u) << whole;
  // The text lists the first 20 of the 26 files. The expected lines are built from the metadata,
  // so the test ties the two together without fixing git's file order.
  for (size_t i = 0; i < 20; ++i)
    expected += "- " + files[i]["path"].get<std::string>() + " (" + files[i]["status"].get<std::string>() + ")\n";
  EXPECT_EQ(text_of(whole), expected + "... (truncated)\n");
  EXPECT_EQ(whole["result"]["metadata"]["from"]["output_commit_sha"], base);
  EXPECT_EQ(whole["result"]["metadata"]["to"]["output_commit_sha"], many);

  // Either name finds the renamed file, and the answer gives the new one as its path.
  for (const char* path : {"moved.txt", "renamed.txt"}) {
    Json one = tool("graph_diff", {{"from_node_id", "from"}, {"to_node_id", "to"}, {"file_path", path}});
    EXPECT_EQ(text_of(one), "From commit: " + base + "\nTo commit: " + many + "\n") << path;
    EXPECT_EQ(one["result"]["metadata"]["diff"]["status"], "renamed") << one;
    EXPECT_EQ(one["result"]["metadata"]["diff"]["path"], "renamed.txt");
  }
  EXPECT_EQ(tool("graph_diff", {{"from_node_id", "from"}, {"to_node_id", "to"}, {"file_path", "same.txt"}})["error"],
            error_of(-32007, "File not found in diff: same.txt"));
  // The same commit on both sides is an answer with zero counts and no file lines, not an error.
  EXPECT_EQ(text_of(tool("graph_diff", {{"from_node_id", "to"}, {"to_node_id", "to"}})),
            "From commit: " + many + "\nTo commit: " + many + "\nFiles: +0 ~0 -0\n");
}

TEST_F(McpDiff, RefusalsComeInTheirOrder) {
  seed_refusals();
  // The checks run from arguments to nodes, then repository, then commits. "far" stands once on
  // each side to show that both nodes are looked up in the caller's workspace, and "no-commit" has
  // a repository so that it gets as far as the commit check.
  const std::vector<Case> cases = {
      {{{"from_node_id", "a"}}, error_of(-32602, "from_node_id and to_node_id are required")},
      {{{"from_node_id", "a"}, {"to_node_id", 1}}, error_of(-32602, "from_node_id and to_node_id are required")},
      {{{"from_node_id", "far"}, {"to_node_id", "a"}}, error_of(-32006, "Node far was not found in the local Quillbay database.")},
      {{{"from_node_id", "a"}, {"to_node_id", "far"}}, error_of(-32006, "Node far was not found in the local Quillbay database.")},
      {{{"from_node_id", "a"}, {"to_node_id", "no-repo"}}, error_of(-32006, "Could not resolve git repository path for diff.")},
      {{{"from_node_id", "no-commit"}, {"to_node_id", "a"}},
       error_of(-32006, "Both nodes must resolve to git commits before diffing.")},
  };
  for (const Case& c : cases) EXPECT_EQ(tool("graph_diff", c.arguments)["error"], c.error) << c.arguments;
}

}  // namespace
