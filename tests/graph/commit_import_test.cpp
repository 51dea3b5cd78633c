// The commit import: the batch rules, the walk through real repositories (a merge, a root, long
// chains from fast-import), its cap, its guard on ids that reach git, a write that rolls back whole,
// and the repair of dangling links.
#include <gtest/gtest.h>

#include <atomic>

#include "git/commit_metadata.h"
#include "graph/commit_import.h"
#include "commit_graph_fixture.h"

namespace {

using commit_graph_test::CommitGraphFixture;
using commit_graph_test::make_chain;
using commit_graph_test::rec;
using db::LocalCommitImport;

// The batch as "sha:parent,parent" in write order.
std::string describe(const std::vector<LocalCommitImport>& records) {
  std::string out;
  for (const auto& record : records) {
    if (!out.empty()) out += " ";
    out += record.sha + ":";
    for (size_t i = 0; i < record.parents.size(); ++i) out += (i ? "," : "") + record.parents[i];
  }
  return out;
}

struct BatchCase {
  const char* rule;
  std::unordered_set<std::string> stored;
  std::vector<LocalCommitImport> records;
  const char* batch;
};

TEST(CommitBatch, RulesWithoutAWalk) {
  LocalCommitImport first = rec("a"), last = rec("a");
  first.subject = "first";
  last.subject = "last";
  const std::vector<BatchCase> cases = {
      {"empty", {}, {}, ""},
      {"blank shas are dropped", {}, {rec(" "), rec("\t\n")}, ""},
      {"shas and parents trimmed, empty parents dropped", {"p"}, {rec(" a ", {" p ", "", "  "})}, "a:p"},
      {"a repeated sha keeps its first place", {}, {first, rec("b"), last}, "a: b:"},
      {"parents before children", {}, {rec("c", {"b"}), rec("b", {"a"}), rec("a")}, "a: b:a c:b"},
      {"parents in list order", {}, {rec("m", {"y", "x"}), rec("x"), rec("y")}, "y: x: m:y,x"},
      {"a cycle ends", {}, {rec("a", {"b"}), rec("b", {"a"})}, "b:a a:b"},
      {"unknown parents get no link", {"s"}, {rec("a", {"x", "s", "b"}), rec("b", {"x"})}, "b: a:s,b"},
      {"stored but no repository: no walk", {"s"}, {rec("a", {"t"})}, "a:"},
  };
  for (const auto& c : cases) {
    auto batch = graph::materialize_local_commit_parent_closure(c.records, c.stored, std::nullopt);
    ASSERT_TRUE(batch) << c.rule << ": " << batch.error();
    EXPECT_EQ(describe(*batch), c.batch) << c.rule;
    if (std::string(c.rule) == "a repeated sha keeps its first place") {
      EXPECT_EQ(batch->front().subject, "last");
    }
  }
}

TEST(CommitBatch, ALongChainNeedsNoRecursion) {
  // Children first, so the visit must go all the way down from the first record.
  constexpr int kLength = 100'000;
  std::vector<LocalCommitImport> records;
  for (int i = kLength - 1; i >= 0; --i)
    records.push_back(rec("c" + std::to_string(i), i ? std::vector<std::string>{"c" + std::to_string(i - 1)}
                                                      : std::vector<std::string>{}));
  auto batch = graph::materialize_local_commit_parent_closure(std::move(records), {}, std::nullopt);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->size(), static_cast<size_t>(kLength));
  EXPECT_EQ(batch->front().sha, "c0");
  EXPECT_EQ(batch->back().sha, "c" + std::to_string(kLength - 1));
}

class CommitImport : public CommitGraphFixture {
 public:
  // A repository with a root, a side branch and a merge: root <- a <- b <- merge, a <- side <- merge.
  void make_merge_history() {
    repo.write("f.txt", "root\n");
    root = repo.commit_all("root");
    repo.write("f.txt", "a\n");
    a = repo.commit_all("a");
    repo.git({"checkout", "-q", "-b", "side"});
    repo.write("side.txt", "side\n");
    side = repo.commit_all("side");
    repo.git({"checkout", "-q", "main"});
    repo.write("f.txt", "b\n");
    b = repo.commit_all("b");
    merge = repo.merge("side", "merge side");
  }

  test_support::GitRepo repo{dir / "repo"};
  std::string root, a, b, side, merge;
};

TEST_F(CommitImport, EmptyListWritesNothing) {
  EXPECT_EQ(import({}, repo.path().string()).value(), 0u);
  EXPECT_EQ(import({rec("  ")}, std::nullopt).value(), 0u);
  EXPECT_EQ(count("local_commits") + count("local_commit_parents") + count("local_commit_observations"), 0);
}

TEST_F(CommitImport, WalkReadsMissingAncestorsFromGitOutsideTheStore) {
  make_merge_history();
  // A workspace that holds nothing yet does not walk.
  LocalCommitImport given = rec(merge, {b, side});
  given.source_kind = "agent";
  given.produced_by_node_id = "node-1";
  EXPECT_EQ(import({given}, repo.path().string(), {}, "empty").value(), 1u);
  EXPECT_EQ(query("SELECT first_parent_sha FROM local_commits WHERE workspace_id = 'empty'"), "-\n");

  ASSERT_EQ(import({rec(root)}, std::nullopt).value(), 1u);
  std::atomic<int> reads = 0, passes = 0;
  // The walk holds no store call open: a write while it reads git neither waits for itself nor fails.
  auto write_meanwhile = [&] {
    auto other = store->write([](db::Tx& tx) -> Status { return tx.conn().exec("CREATE TABLE IF NOT EXISTS t(x)"); });
    EXPECT_TRUE(other) << other.error();
  };
  graph::CommitImportOptions options;
  options.read_commit = [&](const std::filesystem::path& path, std::string_view sha) {
    ++reads;
    write_meanwhile();
    return git_workspace::read_commit_metadata_sync(path, sha);
  };
  options.read_history = [&](const std::filesystem::path& path, const std::vector<std::string>& tips, size_t limit) {
    ++passes;
    write_meanwhile();
    return git_workspace::read_commit_history(path, tips, limit);
  };
  EXPECT_EQ(import({given}, "  " + repo.path().string() + " ", options, "w", "refs/heads/main").value(), 4u);
  EXPECT_EQ(passes.load(), 1);  // b and side, and a behind both, in one pass
  EXPECT_EQ(reads.load(), 0);

  EXPECT_EQ(write_order(), root + " " + a + " " + b + " " + side + " " + merge + "\n");
  EXPECT_EQ(query("SELECT child_sha, parent_sha, parent_index FROM local_commit_parents WHERE child_sha = '" + merge +
                  "' ORDER BY parent_index"),
            merge + "|" + b + "|0\n" + merge + "|" + side + "|1\n");
  EXPECT_EQ(query("SELECT source_kind, produced_by_node_id, subject, committed_at = authored_at, files_changed_count, "
                  "total_additions, author_name FROM local_commits WHERE sha = '" + side + "'"),
            "external|-|side|1|1|1|Test User\n");
  EXPECT_EQ(query("SELECT source_kind, produced_by_node_id FROM local_commits WHERE workspace_id = 'w' AND sha = '" +
                  merge + "'"),
            "agent|node-1\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM local_commit_observations WHERE workspace_id = 'w' AND git_ref = "
                  "'refs/heads/main'"),
            "4\n");

  // A pass that fails costs only speed: every commit is then read alone, and the rows are the same.
  const std::string walked = query("SELECT * FROM local_commits WHERE workspace_id = 'w' ORDER BY sha");
  ASSERT_EQ(import({rec(root)}, std::nullopt, {}, "alone").value(), 1u);
  options.read_history = [&](const std::filesystem::path&, const std::vector<std::string>&, size_t) {
    ++passes;
    return Result<std::vector<git_workspace::GitCommitMetadata>>(fail("no pass"));
  };
  passes = 0;
  EXPECT_EQ(import({given}, repo.path().string(), options, "alone", "refs/heads/main").value(), 4u);
  EXPECT_EQ(reads.load(), 3);
  EXPECT_EQ(passes.load(), 2);  // b and side (and a behind them), then a, which the first did not return
  EXPECT_EQ(query("SELECT 'w', sha, subject, author_name, author_email, authored_at, committed_at, source_kind, "
                  "produced_by_node_id, first_parent_sha, files_changed_count, total_additions, total_deletions, "
                  "local_updated_at FROM local_commits WHERE workspace_id = 'alone' ORDER BY sha"),
            query("SELECT 'w', sha, subject, author_name, author_email, authored_at, committed_at, source_kind, "
                  "produced_by_node_id, first_parent_sha, files_changed_count, total_additions, total_deletions, "
                  "local_updated_at FROM local_commits WHERE workspace_id = 'w' ORDER BY sha"));
  EXPECT_FALSE(walked.empty());
}

TEST_F(CommitImport, ALongWalkTakesAFewPassesAndTheStatisticsOfEveryCommit) {
  auto chain = make_chain(repo, 700);  // c0 <- c1 <- ... <- c699, empty commits
  repo.write("f.txt", "one\ntwo\n");
  const std::string edit = repo.commit_all("edit");  // on main, after the chain's own root
  std::atomic<int> reads = 0;
  std::vector<size_t> limits;
  graph::CommitImportOptions options;
  options.read_commit = [&](const std::filesystem::path& path, std::string_view sha) {
    ++reads;
    return git_workspace::read_commit_metadata_sync(path, sha);
  };
  options.read_history = [&](const std::filesystem::path& path, const std::vector<std::string>& tips, size_t limit) {
    limits.push_back(limit);
    return git_workspace::read_commit_history(path, tips, limit);
  };
  ASSERT_EQ(import({rec(chain[0])}, std::nullopt).value(), 1u);
  // 698 added: a pass of 256 runs out of budget, the next, twice as large, reaches the stored c0.
  EXPECT_EQ(import({rec(chain[699], {chain[698]})}, repo.path().string(), options).value(), 699u);
  EXPECT_EQ(limits, (std::vector<size_t>{256, 512}));
  EXPECT_EQ(reads.load(), 0);
  EXPECT_EQ(query("SELECT COUNT(*), SUM(files_changed_count = 0), SUM(subject = 'c' || (rowid - 1)) FROM "
                  "local_commits WHERE workspace_id = 'w'"),
            "700|698|698\n");

  // A commit with changes gets the statistics that reading it alone gives.
  ASSERT_EQ(import({rec(chain[0])}, std::nullopt, {}, "edit").value(), 1u);
  ASSERT_EQ(import({rec("tip", {edit})}, repo.path().string(), options, "edit").value(), 2u);
  auto alone = git_workspace::read_commit_metadata_sync(repo.path(), edit).value();
  ASSERT_TRUE(alone.files_changed_count.has_value());
  EXPECT_EQ(query("SELECT files_changed_count, total_additions, total_deletions FROM local_commits WHERE sha = '" +
                  edit + "'"),
            std::to_string(*alone.files_changed_count) + "|" + std::to_string(*alone.total_additions) + "|" +
                std::to_string(*alone.total_deletions) + "\n");
}

TEST_F(CommitImport, CapOnASmallRepository) {
  auto chain = make_chain(repo, 8);  // c0 <- c1 <- ... <- c7
  std::atomic<int> reads = 0, passes = 0;
  graph::CommitImportOptions options;
  options.read_commit = [&](const std::filesystem::path& path, std::string_view sha) {
    ++reads;
    return git_workspace::read_commit_metadata_sync(path, sha);
  };
  options.read_history = [&](const std::filesystem::path& path, const std::vector<std::string>& tips, size_t limit) {
    ++passes;
    return git_workspace::read_commit_history(path, tips, limit);
  };

  // Exactly the cap: c1..c6 added, from one pass.
  options.cap = 6;
  ASSERT_EQ(import({rec(chain[0])}, std::nullopt, options, "fits").value(), 1u);
  EXPECT_EQ(import({rec(chain[7], {chain[6]})}, repo.path().string(), options, "fits").value(), 7u);
  EXPECT_EQ(reads.exchange(0), 0);
  EXPECT_EQ(passes.exchange(0), 1);

  // One more needed: fails for the commit it was about to read, and writes nothing.
  options.cap = 5;
  ASSERT_EQ(import({rec(chain[0])}, std::nullopt, options, "over").value(), 1u);
  const std::string before = tables();
  auto over = import({rec(chain[7], {chain[6]})}, repo.path().string(), options, "over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Local commit parent closure exceeded 5 commits while resolving " + chain[1]);
  EXPECT_EQ(graph::parent_closure_exceeded_message(graph::kParentClosureCap, "x"),
            "Local commit parent closure exceeded 5000 commits while resolving x");
  EXPECT_EQ(tables(), before);

  // A parent named by an abbreviated id comes back from git as a stored commit: nothing is added and
  // the cap is not spent (c3 is still read within a cap of 1). The pass lists commits by their full
  // ids, so the abbreviated one is read alone.
  options.cap = 1;
  ASSERT_EQ(import({rec(chain[0]), rec(chain[1]), rec(chain[2])}, std::nullopt, options, "abbrev").value(), 3u);
  reads = 0;
  passes = 0;
  EXPECT_EQ(import({rec("x", {chain[1].substr(0, 10), chain[3]})}, repo.path().string(), options, "abbrev").value(),
            2u);
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(query("SELECT parent_sha FROM local_commit_parents WHERE workspace_id = 'abbrev' AND child_sha = 'x'"),
            chain[3] + "\n");
}

TEST_F(CommitImport, FailuresWriteNothing) {
  make_merge_history();
  ASSERT_EQ(import({rec(root)}, std::nullopt).value(), 1u);
  const std::string before = tables();
  const std::string unknown(40, 'f');

  struct Case {
    const char* fault;
    std::string parent;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a parent git would take for an option", "--output=x",
       "Invalid revision `--output=x`: a revision must not begin with \"-\""},
      {"a parent the repository lacks", unknown, "git [\"show\", \"-s\""},
  };
  for (const auto& c : cases) {
    auto r = import({rec(merge, {c.parent})}, repo.path().string());
    ASSERT_FALSE(r) << c.fault;
    EXPECT_EQ(r.error().substr(0, c.error_start.size()), c.error_start) << c.fault << ": " << r.error();
    EXPECT_EQ(tables(), before) << c.fault;
  }
  EXPECT_FALSE(std::filesystem::exists(repo / "x"));

  // A statement that fails half-way through the write undoes every row of the import.
  seed("CREATE TRIGGER no_links BEFORE INSERT ON local_commit_parents WHEN NEW.child_sha = '" + merge +
       "' BEGIN SELECT RAISE(ABORT, 'links refused'); END;");
  auto refused = import({rec(merge, {b, side})}, repo.path().string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "links refused");
  EXPECT_EQ(tables(), before);
}

class CommitRepair : public CommitImport {
 public:
  Result<uint64_t> repair(const std::string& repo_path, const graph::CommitImportOptions& options = {}) {
    return graph::repair_local_commit_graph(*store, "w", repo_path, std::string("refs/heads/main"), options);
  }
};

TEST_F(CommitRepair, NothingDanglingRunsNoGit) {
  graph::CommitImportOptions options;
  options.read_commit = [](const std::filesystem::path&, std::string_view) -> Result<git_workspace::GitCommitMetadata> {
    ADD_FAILURE() << "git read";
    return fail("no git");
  };
  EXPECT_EQ(repair("/nonexistent", options).value(), 0u);
  ASSERT_EQ(import({rec("a"), rec("b", {"a"})}, std::nullopt).value(), 2u);
  EXPECT_EQ(repair("/nonexistent", options).value(), 0u);
}

TEST_F(CommitRepair, ReadsDanglingParentsAndTheirAncestors) {
  make_merge_history();
  // The merge is stored with a link to b, whose commit is not (as an older version could leave it).
  seed("INSERT INTO local_commits (workspace_id, sha, source_kind, local_updated_at) VALUES ('w', '" + root +
       "', 'external', 1), ('w', '" + merge + "', 'merge', 1);"
       "INSERT INTO local_commit_parents VALUES ('w', '" + merge + "', '" + b + "', 0, 1, NULL);");
  EXPECT_EQ(repair(repo.path().string()).value(), 2u);  // b, and a found by the walk
  EXPECT_EQ(query("SELECT sha, source_kind FROM local_commits WHERE sha IN ('" + a + "', '" + b + "') ORDER BY rowid"),
            a + "|external\n" + b + "|external\n");
  EXPECT_EQ(repair(repo.path().string()).value(), 0u);
}

TEST_F(CommitRepair, AMissingOrOptionLikeParentFailsAndWritesNothing) {
  make_merge_history();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(40, 'e'), "git [\"show\", \"-s\""},
      {"--output=x", "Invalid revision `--output=x`: a revision must not begin with \"-\""},
  };
  for (const auto& [parent, error_start] : cases) {
    seed("DELETE FROM local_commit_parents; DELETE FROM local_commits;"
         "INSERT INTO local_commits (workspace_id, sha, source_kind, local_updated_at) VALUES ('w', '" + merge +
         "', 'merge', 1);"
         "INSERT INTO local_commit_parents VALUES ('w', '" + merge + "', '" + b + "', 0, 1, NULL), ('w', '" + merge +
         "', '" + parent + "', 1, 1, NULL);");
    const std::string before = tables();
    auto r = repair(repo.path().string());
    ASSERT_FALSE(r) << parent;
    EXPECT_EQ(r.error().substr(0, error_start.size()), error_start) << r.error();
    EXPECT_EQ(tables(), before);
  }
  EXPECT_FALSE(std::filesystem::exists(repo / "x"));
}

}  // namespace
