#include "git/merge_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "common/json.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "git/worktree_layout.h"
#include "platform/app_dirs.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using git_workspace::ConflictResolution;
using git_workspace::GitMergeResult;
using git_workspace::ResolutionAction;
using Resolutions = std::vector<ConflictResolution>;

fs::path home() { return platform::home_dir().value(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The non-empty lines of text.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> found;
  for (std::string_view line : git_workspace::split_all(text, '\n'))
    if (!line.empty()) found.emplace_back(line);
  return found;
}

// Every byte value once: a file git treats as binary.
std::string all_bytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// Another binary file: every byte value once, last first.
std::string all_bytes_reversed() {
  std::string bytes = all_bytes();
  std::ranges::reverse(bytes);
  return bytes;
}

// A repository whose main and branches diverge from one base commit:
//   base      shared.txt "1 2 3", bin.dat "old", gone-later.txt
//   main      shared.txt "target 2 3", bin.dat = every byte, target-only.txt, target-keep.txt
//   conflict  shared.txt "source 2 3", bin.dat "source", extra.txt (no entry names it)
//   clean     clean.txt
//   clean2    clean2.txt
//   old       the base commit itself (already contained in main)
class MergeApply : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("shared.txt", "1\n2\n3\n");
    repo_.write("bin.dat", std::string("old\0", 4));
    base_ = repo_.commit_all("base");
    repo_.git({"branch", "old"});
    branch("conflict",
           {{"shared.txt", "source\n2\n3\n"}, {"bin.dat", std::string("source\0", 7)}, {"extra.txt", "x\n"}});
    branch("clean", {{"clean.txt", "c\n"}});
    branch("clean2", {{"clean2.txt", "c2\n"}});
    repo_.write("shared.txt", "target\n2\n3\n");
    repo_.write("bin.dat", all_bytes());
    repo_.write("target-only.txt", "t\n");
    repo_.write("target-keep.txt", "k\n");
    main_ = repo_.commit_all("target work");
  }

  void branch(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    repo_.git({"checkout", "-q", "-b", name, base_});
    for (const auto& [path, text] : files) repo_.write(path, text);
    repo_.commit_all(name);
    repo_.git({"checkout", "-q", "main"});
  }
  Result<GitMergeResult> apply(std::vector<std::string> sources, std::optional<Resolutions> resolutions = {},
                               std::string node = "node-1", std::string target = "main") {
    return git_workspace::git_merge_apply(
        {repo_.path().string(), std::move(sources), std::move(target), std::move(node), "Merge it", resolutions});
  }
  fs::path merge_dir(const std::string& node = "node-1") { return git_workspace::merge_root().value() / node; }
  std::string blob(const std::string& commit, const std::string& path) {
    return git_workspace::run_git_bytes(repo_.path(), {"cat-file", "blob", commit + ":" + path}).value_or("<missing>");
  }
  bool has_path(const std::string& commit, const std::string& path) {
    return repo_.try_git({"cat-file", "-e", commit + ":" + path}).exit_code == 0;
  }
  bool has_ref(const std::string& ref) {
    return repo_.try_git({"rev-parse", "--verify", "--quiet", ref}).exit_code == 0;
  }
  // After every successful end: no worktree, no merge branch, the head under the node's ref, and
  // the target branch untouched.
  void expect_retired(const std::string& head, const std::string& node = "node-1") {
    EXPECT_FALSE(fs::exists(merge_dir(node)));
    EXPECT_FALSE(has_ref("refs/heads/quillbay/merge-" + node));
    EXPECT_EQ(repo_.rev("refs/quillbay/nodes/" + node), head);
    EXPECT_EQ(repo_.rev("main"), main_);
  }

  test_support::TempDir dir_;
  test_support::GitRepo repo_{dir_ / "repo"};
  std::string base_, main_;
};

TEST_F(MergeApply, CleanMergesAreCommittedWithEverySourceAsParent) {
  auto one = apply({"clean"});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->status, "clean");
  ASSERT_TRUE(one->commit_sha);
  EXPECT_EQ(repo_.parents(*one->commit_sha), (std::vector<std::string>{main_, repo_.rev("clean")}));
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%s", *one->commit_sha}), "Merge it");
  EXPECT_EQ(one->conflicts, std::vector<std::string>{});
  EXPECT_EQ(one->merge_worktree_path, std::nullopt);
  EXPECT_EQ(one->message, std::nullopt);
  expect_retired(*one->commit_sha);

  auto octopus = apply({"clean", "clean2"}, {}, "node-2");
  ASSERT_TRUE(octopus) << octopus.error();
  EXPECT_EQ(octopus->status, "clean");
  EXPECT_EQ(repo_.parents(*octopus->commit_sha),
            (std::vector<std::string>{main_, repo_.rev("clean"), repo_.rev("clean2")}));
  EXPECT_TRUE(has_path(*octopus->commit_sha, "clean2.txt"));
  expect_retired(*octopus->commit_sha, "node-2");
}

TEST_F(MergeApply, SourcesAlreadyInTheTargetAreANoop) {
  auto plain = apply({"old"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->status, "noop");
  EXPECT_EQ(plain->message, std::string(git_workspace::kNothingToMergeMessage));
  EXPECT_EQ(plain->commit_sha, std::nullopt);
  expect_retired(main_);

  auto resolved = apply({"old"}, Resolutions{});
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->status, "noop");
  EXPECT_EQ(resolved->message, std::string(git_workspace::kResolvedTreeUnchangedMessage));
  expect_retired(main_);
}

TEST_F(MergeApply, ConflictsKeepTheWorktreeAndResolutionsStartAfresh) {
  auto stopped = apply({"conflict"});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, "conflicts");
  EXPECT_EQ(stopped->conflicts, (std::vector<std::string>{"bin.dat", "shared.txt"}));
  EXPECT_EQ(stopped->merge_worktree_path, (home() / ".quillbay" / "merge-tmp" / "node-1").string());
  EXPECT_EQ(stopped->commit_sha, std::nullopt);
  // The file git's own `git merge conflict` leaves.
  EXPECT_EQ(read_file(merge_dir() / "shared.txt"), "<<<<<<< HEAD\ntarget\n=======\nsource\n>>>>>>> conflict\n2\n3\n");
  EXPECT_TRUE(has_ref("refs/heads/quillbay/merge-node-1"));
  EXPECT_FALSE(has_ref("refs/quillbay/nodes/node-1"));

  // Leftovers of the first call never reach the second one's commit.
  test_support::GitRepo::open(merge_dir()).write("leftover.txt", "stale\n");
  // Entries that leave a path unmerged commit nothing.
  auto partial = apply({"conflict"}, Resolutions{{"shared.txt", ResolutionAction::Source, {}, {}}});
  ASSERT_TRUE(partial) << partial.error();
  EXPECT_EQ(partial->status, "conflicts");
  EXPECT_EQ(partial->conflicts, std::vector<std::string>{"bin.dat"});
  EXPECT_FALSE(fs::exists(merge_dir() / "leftover.txt"));

  auto resolved = apply({"conflict"}, Resolutions{{"shared.txt", ResolutionAction::Source, {}, {}},
                                                  {"bin.dat", ResolutionAction::Target, {}, {}}});
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->status, "resolved");
  const std::string sha = resolved->commit_sha.value();
  EXPECT_EQ(repo_.parents(sha), (std::vector<std::string>{main_, repo_.rev("conflict")}));
  EXPECT_EQ(blob(sha, "shared.txt"), "source\n2\n3\n");
  EXPECT_EQ(blob(sha, "bin.dat"), all_bytes());
  EXPECT_EQ(blob(sha, "extra.txt"), "x\n") << "a source change that no entry names is merged";
  EXPECT_TRUE(has_path(sha, "target-only.txt"));
  EXPECT_FALSE(has_path(sha, "leftover.txt"));
  expect_retired(sha);
}

TEST_F(MergeApply, EachResolutionActionShapesTheCommit) {
  auto resolved = apply({"clean", "conflict"}, Resolutions{
                                                   {"shared.txt", ResolutionAction::Manual, "merged\n", {}},
                                                   {"bin.dat", ResolutionAction::Source, {}, "conflict"},
                                                   // The merge base lacks it: the file and its index entry go.
                                                   {"target-only.txt", ResolutionAction::Base, {}, {}},
                                                   // The source lacks it: the checkout fails and the path goes.
                                                   {"target-keep.txt", ResolutionAction::Source, {}, "conflict"},
                                                   {"notes/empty.txt", ResolutionAction::Manual, {}, {}},
                                                   // The target lacks it and nothing created it: nothing to do.
                                                   {"never.txt", ResolutionAction::Target, {}, {}},
                                               });
  ASSERT_TRUE(resolved) << resolved.error();
  ASSERT_EQ(resolved->status, "resolved");
  const std::string sha = resolved->commit_sha.value();
  EXPECT_EQ(repo_.parents(sha), (std::vector<std::string>{main_, repo_.rev("clean"), repo_.rev("conflict")}));
  EXPECT_EQ(blob(sha, "shared.txt"), "merged\n");
  EXPECT_EQ(blob(sha, "bin.dat"), std::string("source\0", 7));
  EXPECT_FALSE(has_path(sha, "target-only.txt"));
  EXPECT_FALSE(has_path(sha, "target-keep.txt"));
  EXPECT_EQ(blob(sha, "notes/empty.txt"), "");
  EXPECT_FALSE(has_path(sha, "never.txt"));
  EXPECT_TRUE(has_path(sha, "clean.txt"));
  EXPECT_TRUE(has_path(sha, "extra.txt"));
  expect_retired(sha);
}

TEST_F(MergeApply, FailuresAreErrorsNotResults) {
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::string target;
    std::optional<Resolutions> resolutions;
    std::string error_start;
  };
  for (const Case& c : std::vector<Case>{
           {"no sources", {}, "main", {}, "No source branches provided"},
           {"option as target", {"clean"}, "--orphan=x", {}, "Invalid revision `--orphan=x`"},
           {"option as source", {"-h"}, "main", {}, "Invalid revision `-h`"},
           {"option as source commit",
            {"clean"},
            "main",
            Resolutions{{"clean.txt", ResolutionAction::Source, {}, "--force"}},
            "Invalid revision `--force`"},
           // Every name is looked up once, before anything is touched: git's words for the first
           // unknown one.
           {"unknown target", {"clean"}, "nope", {}, "git [\"rev-parse\""},
           {"unknown source", {"nope"}, "main", {}, "git [\"rev-parse\""},
           {"unknown source among several", {"conflict", "nope"}, "main", {}, "git [\"rev-parse\""},
           {"unknown second source with resolutions", {"clean", "nope"}, "main", Resolutions{}, "git [\"rev-parse\""},
           {"unknown first source with resolutions", {"nope"}, "main", Resolutions{}, "git [\"rev-parse\""},
       }) {
    SCOPED_TRACE(c.name);
    auto result = apply(c.sources, c.resolutions, "node-f", c.target);
    ASSERT_FALSE(result) << result->status;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    EXPECT_EQ(result.error().find("nope") != std::string::npos, c.name.starts_with("unknown")) << result.error();
    EXPECT_FALSE(fs::exists(merge_dir("node-f")));
    EXPECT_EQ(repo_.rev("main"), main_);
  }
}

// Hostile node ids and resolution paths never touch anything outside the merge worktree: a
// sentinel file outside stays as it was, and a refused path is refused before any entry runs.
TEST_F(MergeApply, HostileInputsStayInsideTheMergeWorktree) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  const fs::path sentinel = outside / "sentinel.txt";
  std::ofstream(sentinel) << "precious\n";
  // main carries two links out of the repository.
  fs::create_directory_symlink(outside, repo_ / "out-dir");
  fs::create_symlink(sentinel, repo_ / "out-file");
  main_ = repo_.commit_all("links");
  const fs::path quillbay_home = home() / ".quillbay";
  fs::create_directories(quillbay_home / "keep");

  auto manual = [](std::string path) {
    return Resolutions{{"shared.txt", ResolutionAction::Target, {}, {}},
                       {std::move(path), ResolutionAction::Manual, "pwned\n", {}}};
  };
  struct Case {
    std::string name;
    std::string node;
    Resolutions resolutions;
    std::string error;  // "" when the merge goes through
  };
  for (const Case& c : std::vector<Case>{
           {"parent folder", "n1", manual("../x"),
            "Invalid resolution path `../x`: the path must not contain a \"..\" component"},
           {"absolute path", "n2", manual(sentinel.string()),
            "Invalid resolution path `" + sentinel.string() + "`: the path must be relative to the repository root"},
           {"git folder", "n3", manual(".git/config"),
            "Invalid resolution path `.git/config`: the path must not reach into \".git\""},
           {"through a committed link", "n4", manual("out-dir/sentinel.txt"),
            "Invalid resolution path `out-dir/sentinel.txt`: `out-dir` is a symbolic link"},
           {"removal through a committed link", "n5",
            Resolutions{{"out-dir/sentinel.txt", ResolutionAction::Base, {}, {}}},
            "Invalid resolution path `out-dir/sentinel.txt`: `out-dir` is a symbolic link"},
           {"a committed link as the path", "n6", manual("out-file"), ""},
           {"a committed link as the path, target side", "n7",
            Resolutions{{"out-file", ResolutionAction::Base, {}, {}}}, ""},
           {"node id ..", "..", Resolutions{}, "Invalid node id `..`: must be a single path component"},
           {"empty node id", "", Resolutions{}, "Invalid node id ``: must be a single path component"},
       }) {
    SCOPED_TRACE(c.name);
    auto result = apply({"clean"}, c.resolutions, c.node);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->status, "resolved");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(read_file(sentinel), "precious\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_directory(quillbay_home / "keep"));
    if (c.error.empty()) {
      EXPECT_EQ(blob("refs/quillbay/nodes/" + c.node, "out-file"),
                c.resolutions.back().action == ResolutionAction::Manual ? "pwned\n" : "<missing>");
    }
  }
}

// Several sources merged in every listed order. From one base:
//   main    c.txt line 1 "target", r.txt renamed to moved.txt with line 1 "target", e.txt line 1
//   a, b    c.txt line 1 "a" / "b" (each conflicts with main)
//   e       e.txt line 1 "e" (conflicts with main)
//   left, right   d.txt line 1, each its own way (main does not touch it)
//   ren     r.txt line 1 "source" (conflicts with main's edit of the renamed file)
//   tail    r.txt line 5 "tail" (merges into the renamed file)
//   bin1, bin2    blob.bin, each its own bytes (main does not touch it)
//   p1, p2  nothing shared
// Every branch also adds <name>.only, a change that no resolution entry names.
class MergeApplySeveralSources : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("c.txt", "1\n2\n3\n");
    repo_.write("d.txt", "1\n2\n3\n");
    repo_.write("e.txt", "1\n2\n3\n");
    repo_.write("r.txt", "r1\nr2\nr3\nr4\nr5\n");
    repo_.write("blob.bin", std::string("base\0", 5));
    base_ = repo_.commit_all("base");
    branch("a", {{"c.txt", "a\n2\n3\n"}});
    branch("b", {{"c.txt", "b\n2\n3\n"}});
    branch("e", {{"e.txt", "e\n2\n3\n"}});
    branch("left", {{"d.txt", "left\n2\n3\n"}});
    branch("right", {{"d.txt", "right\n2\n3\n"}});
    branch("ren", {{"r.txt", "source\nr2\nr3\nr4\nr5\n"}});
    branch("tail", {{"r.txt", "r1\nr2\nr3\nr4\ntail\n"}});
    branch("bin1", {{"blob.bin", std::string("one\0", 4)}});
    branch("bin2", {{"blob.bin", std::string("two\0", 4)}});
    branch("p1", {});
    branch("p2", {});
    repo_.write("c.txt", "target\n2\n3\n");
    repo_.write("e.txt", "target\n2\n3\n");
    repo_.git({"mv", "r.txt", "moved.txt"});
    repo_.write("moved.txt", "target\nr2\nr3\nr4\nr5\n");
    main_ = repo_.commit_all("target work");
  }
  void branch(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    repo_.git({"checkout", "-q", "-b", name, base_});
    for (const auto& [path, text] : files) repo_.write(path, text);
    repo_.write(name + ".only", name + "\n");
    tips_[name] = repo_.commit_all(name);
    repo_.git({"checkout", "-q", "main"});
  }
  Result<GitMergeResult> apply(const std::vector<std::string>& sources, std::optional<Resolutions> resolutions,
                               const std::string& node) {
    return git_workspace::git_merge_apply(
        {repo_.path().string(), sources, "main", node, "Merge them", std::move(resolutions)});
  }
  std::vector<std::string> commits(const std::vector<std::string>& names) {
    std::vector<std::string> ids{main_};
    for (const auto& name : names) ids.push_back(tips_.at(name));
    return ids;
  }
  std::string tree(const std::string& commit) { return repo_.git({"rev-parse", commit + "^{tree}"}); }
  std::string blob(const std::string& commit, const std::string& path) {
    return git_workspace::run_git_bytes(repo_.path(), {"cat-file", "blob", commit + ":" + path}).value_or("<missing>");
  }

  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::vector<std::string> conflicts;  // none: the merge goes through ("clean")
    std::set<std::string> binary = {};   // conflicted paths git leaves without markers
  };
  // Applies the sources in every order of two, or every rotation of three (each source first, in
  // the middle and last): the plain merge answers the same conflicts (or "clean"), the kept
  // worktree shows them as git's unfinished merge of every source, and the commit (of the plain
  // merge, else of a resolution of the conflicts) has the sources as parents in the order given,
  // keeps each source's own change and has the same tree in every order.
  void expect_the_same_answer_in_every_order(const Case& c) {
    std::optional<std::string> merged_tree;
    for (size_t shift = 0; shift < c.sources.size(); ++shift) {
      std::vector<std::string> order = c.sources;
      std::ranges::rotate(order, order.begin() + static_cast<std::ptrdiff_t>(shift));
      SCOPED_TRACE(c.name + ", in the order " + testing::PrintToString(order));
      const std::string node = "several-" + std::to_string(++nodes_);
      auto plain = apply(order, std::nullopt, node);
      ASSERT_TRUE(plain) << plain.error();
      std::string head;
      if (c.conflicts.empty()) {
        ASSERT_EQ(plain->status, "clean");
        head = plain->commit_sha.value();
      } else {
        ASSERT_EQ(plain->status, "conflicts");
        EXPECT_EQ(plain->conflicts, c.conflicts);
        expect_unfinished_merge(plain->merge_worktree_path.value(), order, c);
        Resolutions entries;
        for (const auto& path : c.conflicts) entries.push_back({path, ResolutionAction::Manual, "settled\n", {}});
        auto resolved = apply(order, entries, node);
        ASSERT_TRUE(resolved) << resolved.error();
        ASSERT_EQ(resolved->status, "resolved");
        head = resolved->commit_sha.value();
        for (const auto& path : c.conflicts) EXPECT_EQ(blob(head, path), "settled\n") << path;
      }
      EXPECT_EQ(repo_.parents(head), commits(order));
      for (const auto& source : order) EXPECT_EQ(blob(head, source + ".only"), source + "\n");
      EXPECT_EQ(repo_.rev("refs/quillbay/nodes/" + node), head);
      EXPECT_EQ(repo_.rev("main"), main_);
      const std::string merged = tree(head);
      if (!merged_tree) merged_tree = merged;
      EXPECT_EQ(merged, *merged_tree) << "the tree depends on the order";
    }
  }
  // git's view of the kept worktree: HEAD at the target, MERGE_HEAD naming every source (so a
  // commit made there has them all as parents), exactly the conflicts unmerged, conflict markers
  // in each text file, and the sources' clean changes in place.
  void expect_unfinished_merge(const fs::path& worktree, const std::vector<std::string>& order, const Case& c) {
    auto kept = test_support::GitRepo::open(worktree);
    EXPECT_EQ(kept.git({"rev-parse", "HEAD"}), main_);
    const std::vector<std::string> parents = commits(order);
    EXPECT_EQ(lines(read_file(worktree / kept.git({"rev-parse", "--git-path", "MERGE_HEAD"}))),
              std::vector<std::string>(parents.begin() + 1, parents.end()));
    EXPECT_EQ(lines(kept.git({"diff", "--name-only", "--diff-filter=U"})), c.conflicts);
    for (const auto& path : c.conflicts) {
      if (c.binary.contains(path)) continue;
      const std::string text = read_file(worktree / path);
      EXPECT_TRUE(text.find("<<<<<<< HEAD") != std::string::npos && text.find(">>>>>>> ") != std::string::npos)
          << path << ":\n"
          << text;
    }
    for (const auto& source : order) EXPECT_TRUE(fs::exists(worktree / (source + ".only"))) << source;
  }

  test_support::TempDir dir_;
  test_support::GitRepo repo_{dir_ / "repo"};
  std::string base_, main_;
  std::map<std::string, std::string> tips_;  // branch name to commit id
  int nodes_ = 0;
};

// A source that conflicts with the target stops nothing, wherever it stands: every path that
// merging the sources one after another leaves unmerged is listed, whatever the order.
TEST_F(MergeApplySeveralSources, AConflictingSourceIsMergedWhereverItStands) {
  for (const Case& c : std::vector<Case>{
           {"one conflicting of two", {"a", "p1"}, {"c.txt"}},
           {"one conflicting of three", {"a", "p1", "p2"}, {"c.txt"}},
           {"two conflicting, each on its own path", {"a", "e"}, {"c.txt", "e.txt"}},
           {"two conflicting on the same path, and a clean one", {"a", "b", "p1"}, {"c.txt"}},
       })
    expect_the_same_answer_in_every_order(c);
}

TEST_F(MergeApplySeveralSources, SourcesConflictingOnlyWithEachOther) {
  for (const Case& c : std::vector<Case>{
           {"two sources", {"left", "right"}, {"d.txt"}},
           {"two sources beside a clean one", {"left", "right", "p1"}, {"d.txt"}},
           // bin2's version, which no stage of blob.bin holds, is moved aside.
           {"a binary file", {"bin1", "bin2"}, {"blob.bin", "blob.bin~bin2"}, {"blob.bin", "blob.bin~bin2"}},
       })
    expect_the_same_answer_in_every_order(c);
}

// Renames are followed as in a merge of one source, whatever the order.
TEST_F(MergeApplySeveralSources, RenamesAreFollowedInEveryOrder) {
  expect_the_same_answer_in_every_order(
      {"an edit of a file the target renamed and edited", {"ren", "p1"}, {"moved.txt"}});
  expect_the_same_answer_in_every_order({"an edit that follows the target's rename", {"tail", "p1"}, {}});
  EXPECT_EQ(blob("refs/quillbay/nodes/several-" + std::to_string(nodes_), "moved.txt"), "target\nr2\nr3\nr4\ntail\n");
}

TEST_F(MergeApply, ThePageCommandsReadTheirArguments) {
  test_support::TempDir data;
  app::AppHandle app = test_support::make_test_app(data / "data");
  command_registry::CommandTable table;
  page_commands::register_git_merge_commands(table);
  auto call = [&](std::string_view name, std::string_view args) {
    return command_registry::invoke_and_wait(table, app, name, command_registry::Payload::parse(args).value());
  };
  const std::string repo = common::Json(repo_.path().string()).dump();

  auto applied = call("git_merge_apply", R"({"repoPath":)" + repo +
                                             R"(,"sourceBranches":["conflict"],)"
                                             R"("targetBranch":"main","nodeId":"page-1","commitMessage":"m",)"
                                             R"("conflictResolutions":[{"path":"shared.txt","action":"manual"},)"
                                             R"({"path":"bin.dat","action":"source","sourceCommit":"conflict"}]})");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["status"], "resolved");
  EXPECT_EQ(blob((*applied)["commit_sha"].get<std::string>(), "shared.txt"), "");

  auto bad = call("git_merge_apply", R"({"repoPath":)" + repo +
                                         R"(,"sourceBranches":["clean"],)"
                                         R"("targetBranch":"main","nodeId":"page-2","commitMessage":"m",)"
                                         R"("conflictResolutions":[{"path":"a","action":"theirs"}]})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().starts_with("invalid args `conflictResolutions` for command `git_merge_apply`: unknown "
                              "variant `theirs`"))
      << bad.error();
  EXPECT_FALSE(fs::exists(merge_dir("page-2")));

  auto preview =
      call("merge_preview", R"({"repoPath":)" + repo + R"(,"sourceBranches":["clean"],"targetBranch":"main"})");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->dump(), R"({"has_conflicts":false,"conflicted_files":[],"auto_mergeable_files":["clean.txt"],)"
                             R"("merge_tree_sha":null,"base_commit":")" +
                                 base_ + R"("})");

  auto status = call("target_branch_checkout_status", R"({"repoPath":)" + repo + R"(,"targetBranch":"main"})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(), R"({"checked_out":true,"dirty":false})");
}

// Merges whose answer must not depend on the sources' commit ids. Each run builds a repository of
// its own from one base commit, then makes the named sources' commit ids sort in the order the
// run needs (amending a tip's message until its id sorts after the one before), so every case
// runs with its ids in one order and in the other.
class MergeApplyIdOrders : public ::testing::Test {
 protected:
  using Files = std::map<std::string, std::string>;
  struct Repo {
    test_support::TempDir dir;
    test_support::GitRepo git{dir / "repo"};
    std::string base;

    // A branch from base: files written (an empty text removes the path), then renames.
    std::string branch(const std::string& name, const Files& files,
                       const std::vector<std::pair<std::string, std::string>>& renames = {}) {
      git.git({"checkout", "-q", "-b", name, base});
      for (const auto& [path, text] : files) text.empty() ? git.remove(path) : git.write(path, text);
      for (const auto& [from, to] : renames) git.git({"mv", from, to});
      const std::string tip = git.commit_all(name);
      git.git({"checkout", "-q", "main"});
      return tip;
    }
    // Makes the tips' ids sort in the order given.
    void sort_ids(const std::vector<std::string>& names) {
      for (size_t i = 1; i < names.size(); ++i) {
        for (int n = 1; git.rev(names[i]) < git.rev(names[i - 1]); ++n) {
          git.git({"checkout", "-q", names[i]});
          git.git({"commit", "-q", "--amend", "--allow-empty", "-m", names[i] + " " + std::to_string(n)});
          git.git({"checkout", "-q", "main"});
        }
      }
    }
    // Runs the shell script once, as the next worktree is created (git's post-checkout hook).
    void on_next_worktree(const std::string& script) {
      const fs::path hook = git / ".git/hooks/post-checkout";
      git.write(".git/hooks/post-checkout",
                "#!/bin/sh\nrm -f \"$0\"\nunset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_COMMON_DIR\ncd '" +
                    git.path().string() + "' || exit 1\n" + script + "\n");
      fs::permissions(hook, fs::perms::owner_all);
    }
    Result<GitMergeResult> apply(const std::vector<std::string>& sources, std::optional<Resolutions> resolutions,
                                 const std::string& node) {
      return git_workspace::git_merge_apply(
          {git.path().string(), sources, "main", node, "Merge them", std::move(resolutions)});
    }
    // git's merges of the names, one after another, in a detached worktree of main; the worktree.
    test_support::GitRepo by_hand(const std::string& place, const std::vector<std::string>& names) {
      git.git({"worktree", "add", "-q", "--detach", (dir / place).string(), "main"});
      by_hand_places.push_back(dir / place);
      auto hand = test_support::GitRepo::open(dir / place);
      for (const auto& name : names) hand.try_git({"merge", "--no-edit", "-q", name});
      return hand;
    }
    // git's merge of `last` left unfinished (`git merge --no-ff --no-commit`) in a detached worktree
    // of main, after merges of `first` one after another; the worktree.
    test_support::GitRepo unfinished_by_hand(const std::string& place, const std::vector<std::string>& first,
                                             const std::vector<std::string>& last) {
      auto hand = by_hand(place, first);
      std::vector<std::string> merge{"merge", "-q", "--no-ff", "--no-commit"};
      merge.insert(merge.end(), last.begin(), last.end());
      hand.try_git(merge);
      return hand;
    }
    // A branch from base with the work done on it.
    std::string branch_with(const std::string& name, const std::function<void()>& work) {
      git.git({"checkout", "-q", "-b", name, base});
      work();
      const std::string tip = git.commit_all(name);
      git.git({"checkout", "-q", "main"});
      return tip;
    }
    void make_executable(const std::string& path) {
      fs::permissions(git / path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add);
    }
    // Removes the worktrees of by_hand (their HEADs' reflogs name the merges git made there).
    void drop_by_hand() {
      for (const auto& place : by_hand_places) git.git({"worktree", "remove", "--force", place.string()});
      by_hand_places.clear();
    }
    std::vector<fs::path> by_hand_places;
    std::string blob(const std::string& object) { return git.try_git({"cat-file", "blob", object}).out; }
  };

  // The files of a kept merge worktree and its index, as git lists them.
  struct Kept {
    Files files;
    std::string stages;
    bool operator==(const Kept&) const = default;
  };
  static Kept kept(const fs::path& worktree) {
    Kept state;
    for (auto it = fs::recursive_directory_iterator(worktree); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") continue;
      if (it->is_regular_file()) state.files[it->path().lexically_relative(worktree).string()] = read_file(it->path());
    }
    state.stages = test_support::GitRepo::open(worktree).git({"ls-files", "-s"});
    return state;
  }
  // A worktree as a user sees it: each file with its kind (a link's target, else the file's mode
  // and bytes), the index, and the unmerged paths.
  struct Snapshot {
    Files files;
    std::string index;
    std::vector<std::string> unmerged;
  };
  static Snapshot snapshot(const fs::path& worktree) {
    Snapshot seen;
    for (auto it = fs::recursive_directory_iterator(worktree); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") continue;
      const std::string path = it->path().lexically_relative(worktree).string();
      if (it->is_symlink()) {
        seen.files[path] = "link to " + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        const bool executable = (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
        seen.files[path] = (executable ? "100755 " : "100644 ") + read_file(it->path());
      }
    }
    auto git = test_support::GitRepo::open(worktree);
    seen.index = git.git({"ls-files", "-s"});
    seen.unmerged = lines(git.git({"diff", "--name-only", "--diff-filter=U"}));
    return seen;
  }
  static void expect_same_worktree(const fs::path& app, const fs::path& hand) {
    const Snapshot ours = snapshot(app), git = snapshot(hand);
    EXPECT_EQ(ours.unmerged, git.unmerged);
    EXPECT_EQ(ours.index, git.index);
    EXPECT_EQ(ours.files, git.files);
  }
  static bool has_ref(Repo& r, const std::string& ref) {
    return r.git.try_git({"rev-parse", "--verify", "--quiet", ref}).exit_code == 0;
  }
  static std::string stages_of(const fs::path& worktree, const std::string& path) {
    return test_support::GitRepo::open(worktree).git({"ls-files", "-s", "--", path});
  }

  // No ref and no reflog (the kept worktree's HEAD included) names a commit the call made for
  // itself: every commit named is the target's or a source's history, or the commit answered.
  static void expect_no_scratch_commit(Repo& r, const std::vector<std::string>& branches,
                                       const std::optional<std::string>& answered, const fs::path& worktree) {
    std::vector<std::string> tips{"main"};
    tips.insert(tips.end(), branches.begin(), branches.end());
    std::vector<std::string> reachable{"rev-list"}, logged{"log", "-g", "--format=%H"};
    for (const auto& tip : tips) reachable.push_back(tip), logged.push_back(tip);
    if (answered) reachable.push_back(*answered);
    std::set<std::string> allowed;
    for (const auto& id : lines(r.git.git(reachable))) allowed.insert(id);
    for (const auto& id : lines(r.git.git(logged))) allowed.insert(id);
    std::vector<std::string> named = lines(r.git.git({"for-each-ref", "--format=%(objectname)"}));
    for (const auto& id : lines(r.git.try_git({"log", "-g", "--all", "--format=%H"}).out)) named.push_back(id);
    if (fs::exists(worktree))
      for (const auto& id : lines(test_support::GitRepo::open(worktree).try_git({"log", "-g", "--format=%H", "HEAD"}).out))
        named.push_back(id);
    for (const auto& id : named) EXPECT_TRUE(allowed.contains(id)) << id << " is named by a ref or a reflog";
  }

  int runs_ = 0;
};

// A path a step leaves conflicted stays conflicted through every later step, listed where the
// worktree has it, with git's stages (the target's version as "ours", no markers in any stage) and
// a file showing every source's side; the same in either order of the commit ids, compared with
// git's own merges, and resolved only by an entry for each listed path.
TEST_F(MergeApplyIdOrders, ConflictsAreListedWhereTheWorktreeHasThemInEitherOrder) {
  struct Case {
    std::string name;
    std::function<void(Repo&)> build;  // base is committed; main's work follows
    std::vector<std::string> sources;
    std::vector<std::vector<std::string>> id_orders;
    std::vector<std::string> conflicts;
    std::function<void(Repo&, const fs::path& kept)> compare;  // with git's merges by hand
    std::set<std::string> no_file_resolved;                    // paths with no file in the resolved tree
  };
  const std::string five = "r1\nr2\nr3\nr4\nr5\n";
  for (const Case& c : std::vector<Case>{
           {"x renames a file that y and the target edit on one line",
            [&](Repo& r) {
              r.branch("x", {}, {{"r.txt", "r2.txt"}});
              r.branch("y", {{"r.txt", "y\nr2\nr3\nr4\nr5\n"}});
              r.git.write("r.txt", "target\nr2\nr3\nr4\nr5\n");
            },
            {"x", "y"},
            {{"x", "y"}, {"y", "x"}},
            {"r2.txt"},
            [&](Repo& r, const fs::path& kept_dir) {
              EXPECT_FALSE(fs::exists(kept_dir / "r.txt"));
              // git merges x, then y: the conflict is at r2.txt, with these stages.
              auto both = r.by_hand("hand-both", {"x", "y"});
              EXPECT_EQ(lines(both.git({"diff", "--name-only", "--diff-filter=U"})), std::vector<std::string>{"r2.txt"});
              EXPECT_EQ(stages_of(kept_dir, "r2.txt"), stages_of(both.path(), "r2.txt"));
              // The file is git's merge of y alone (the rename changed no line).
              auto y_alone = r.by_hand("hand-y", {"y"});
              EXPECT_EQ(read_file(kept_dir / "r2.txt"), read_file(y_alone.path() / "r.txt"));
            },
            {"r.txt"}},
           {"three sources and the target edit one line",
            [&](Repo& r) {
              for (const std::string name : {"x", "y", "z"}) r.branch(name, {{"c.txt", name + "\n2\n3\n"}});
              r.git.write("c.txt", "target\n2\n3\n");
            },
            {"x", "y", "z"},
            {{"x", "y", "z"}, {"z", "y", "x"}},
            {"c.txt"},
            [&](Repo& r, const fs::path& kept_dir) {
              EXPECT_EQ(read_file(kept_dir / "c.txt"),
                        "<<<<<<< HEAD\ntarget\n======= x\nx\n======= y\ny\n======= z\nz\n>>>>>>> z\n2\n3\n");
              // Stage 1 the base's, 2 the target's, 3 the first source's: no stage holds markers.
              const std::string base_blob = r.git.git({"rev-parse", r.base + ":c.txt"});
              EXPECT_EQ(stages_of(kept_dir, "c.txt"), "100644 " + base_blob + " 1\tc.txt\n100644 " +
                                                          r.git.git({"rev-parse", "main:c.txt"}) + " 2\tc.txt\n100644 " +
                                                          r.git.git({"rev-parse", "x:c.txt"}) + " 3\tc.txt");
              auto ours = test_support::GitRepo::open(kept_dir);
              ours.git({"checkout", "--ours", "--", "c.txt"});
              EXPECT_EQ(read_file(kept_dir / "c.txt"), "target\n2\n3\n");
            },
            {}},
           {"a file the target and x edit becomes a folder in y",
            [&](Repo& r) {
              r.branch("x", {{"fd", "x\n2\n3\n"}});
              r.branch("y", {{"fd", ""}, {"fd/inner.txt", "inner\n"}});
              r.git.write("fd", "target\n2\n3\n");
            },
            {"x", "y"},
            {{"x", "y"}, {"y", "x"}},
            {"fd~HEAD"},
            [&](Repo& r, const fs::path& kept_dir) {
              EXPECT_EQ(read_file(kept_dir / "fd/inner.txt"), "inner\n");
              // git names the moved file the same way when it merges y, and x's conflict with
              // the target is the file git leaves when it merges x alone.
              auto y_alone = r.by_hand("hand-y", {"y"});
              EXPECT_EQ(lines(y_alone.git({"diff", "--name-only", "--diff-filter=U"})),
                        std::vector<std::string>{"fd~HEAD"});
              auto x_alone = r.by_hand("hand-x", {"x"});
              EXPECT_EQ(read_file(kept_dir / "fd~HEAD"), read_file(x_alone.path() / "fd"));
              std::string by_hand = stages_of(x_alone.path(), "fd");
              for (size_t at = by_hand.find("\tfd"); at != std::string::npos; at = by_hand.find("\tfd", at + 1))
                by_hand.replace(at, 3, "\tfd~HEAD");
              EXPECT_EQ(stages_of(kept_dir, "fd~HEAD"), by_hand);
            },
            {"fd"}},
       }) {
    std::optional<Kept> first_kept;
    std::optional<std::string> first_tree;
    for (const auto& id_order : c.id_orders) {
      SCOPED_TRACE(c.name + ", commit ids in the order " + testing::PrintToString(id_order));
      Repo r;
      r.git.write("c.txt", "1\n2\n3\n");
      r.git.write("r.txt", five);
      r.git.write("fd", "1\n2\n3\n");
      r.base = r.git.commit_all("base");
      c.build(r);
      const std::string main = r.git.commit_all("target work");
      r.sort_ids(id_order);
      const std::string node = "ids-" + std::to_string(++runs_);

      auto plain = r.apply(c.sources, std::nullopt, node);
      ASSERT_TRUE(plain) << plain.error();
      ASSERT_EQ(plain->status, "conflicts");
      EXPECT_EQ(plain->conflicts, c.conflicts);
      const fs::path kept_dir = plain->merge_worktree_path.value();
      const Kept state = kept(kept_dir);
      // Every listed path is a file and unmerged; every file with markers is listed.
      EXPECT_EQ(lines(test_support::GitRepo::open(kept_dir).git({"diff", "--name-only", "--diff-filter=U"})),
                c.conflicts);
      for (const auto& [path, text] : state.files) {
        const bool listed = std::ranges::find(c.conflicts, path) != c.conflicts.end();
        EXPECT_EQ(text.find("<<<<<<< HEAD\n") != std::string::npos, listed) << path;
      }
      for (const auto& path : c.conflicts) EXPECT_TRUE(state.files.contains(path)) << path;
      for (const auto& line : lines(state.stages)) {
        const std::string stage_blob = r.blob(std::string(git_workspace::split_words(line)[1]));
        EXPECT_EQ(stage_blob.find("<<<<<<<"), std::string::npos) << line;
      }
      expect_no_scratch_commit(r, c.sources, std::nullopt, kept_dir);
      c.compare(r, kept_dir);
      r.drop_by_hand();
      if (!first_kept) first_kept = state;
      EXPECT_EQ(state, *first_kept) << "the kept worktree depends on the commit ids";

      // No entries: nothing is committed, and the same paths are listed.
      auto unresolved = r.apply(c.sources, Resolutions{}, node);
      ASSERT_TRUE(unresolved) << unresolved.error();
      EXPECT_EQ(unresolved->status, "conflicts");
      EXPECT_EQ(unresolved->conflicts, c.conflicts);
      EXPECT_FALSE(has_ref(r, "refs/quillbay/nodes/" + node));

      Resolutions entries;
      for (const auto& path : c.conflicts) entries.push_back({path, ResolutionAction::Manual, "settled\n", {}});
      auto resolved = r.apply(c.sources, entries, node);
      ASSERT_TRUE(resolved) << resolved.error();
      ASSERT_EQ(resolved->status, "resolved");
      const std::string head = resolved->commit_sha.value();
      std::vector<std::string> parents{main};
      for (const auto& source : c.sources) parents.push_back(r.git.rev(source));
      EXPECT_EQ(r.git.parents(head), parents);
      for (const auto& path : c.conflicts) EXPECT_EQ(r.blob(head + ":" + path), "settled\n") << path;
      for (const auto& path : c.no_file_resolved)
        EXPECT_NE(r.git.try_git({"cat-file", "-t", head + ":" + path}).out, "blob\n") << path;
      EXPECT_NE(r.git.try_git({"grep", "-q", "<<<<<<<", head}).exit_code, 0) << "markers were committed";
      expect_no_scratch_commit(r, c.sources, head, kept_dir);
      const std::string tree = r.git.git({"rev-parse", head + "^{tree}"});
      if (!first_tree) first_tree = tree;
      EXPECT_EQ(tree, *first_tree) << "the resolved tree depends on the commit ids";
    }
  }
}

// A source that another source contains is merged with it: where the other holds the
// resolution of a conflict the first has with the target, the merge goes through, in either
// order of the commit ids, as git's merge of the two by hand does.
TEST_F(MergeApplyIdOrders, ASourceAnotherContainsMergesWithIt) {
  for (const bool container_sorts_first : {false, true}) {
    SCOPED_TRACE(container_sorts_first ? "the container's id sorts first" : "the container's id sorts last");
    Repo r;
    r.git.write("c.txt", "1\n2\n3\n");
    r.base = r.git.commit_all("base");
    r.branch("x", {{"c.txt", "x\n2\n3\n"}});
    r.git.write("c.txt", "target\n2\n3\n");
    const std::string main = r.git.commit_all("target work");
    // "resolved" merges x into main and settles the conflict.
    r.git.git({"checkout", "-q", "-b", "resolved", "main"});
    r.git.try_git({"merge", "-q", "x"});
    r.git.write("c.txt", "both\n2\n3\n");
    r.git.commit_all("x and main");
    r.git.git({"checkout", "-q", "main"});
    for (int n = 1; (r.git.rev("resolved") < r.git.rev("x")) != container_sorts_first; ++n) {
      r.git.git({"checkout", "-q", "resolved"});
      r.git.git({"commit", "-q", "--amend", "-m", "x and main " + std::to_string(n)});
      r.git.git({"checkout", "-q", "main"});
    }
    auto merged = r.apply({"x", "resolved"}, std::nullopt, "contained");
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_EQ(merged->status, "clean") << testing::PrintToString(merged->conflicts);
    // As `git merge x resolved` makes it: git leaves out the parent another one contains.
    EXPECT_EQ(r.git.parents(*merged->commit_sha), (std::vector<std::string>{main, r.git.rev("resolved")}));
    auto hand = r.by_hand("hand", {"resolved"});
    EXPECT_EQ(r.git.git({"rev-parse", *merged->commit_sha + "^{tree}"}), hand.git({"rev-parse", "HEAD^{tree}"}));
    EXPECT_EQ(r.blob(*merged->commit_sha + ":c.txt"), "both\n2\n3\n");
  }
}

// Every step, MERGE_HEAD and every parent use the commits the names had when the call began, and
// no commit the merge makes for itself is left on a branch or in a reflog, whatever fails.
TEST_F(MergeApplyIdOrders, TheCommitsOfTheStartAreMergedAndNoScratchCommitStays) {
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::optional<Resolutions> resolutions;
    // The script run while the call runs, given the repository after the ids were sorted.
    std::function<std::string(Repo&, const std::vector<std::string>& id_order)> meanwhile;
    std::string error_start;  // "" when the call answers
  };
  for (const Case& c : std::vector<Case>{
           {"a commit to a source while the merge runs",
            {"x", "y"},
            std::nullopt,
            [](Repo& r, const std::vector<std::string>&) {
              return "git update-ref refs/heads/x " + r.git.rev("late");
            },
            ""},
           {"a commit to the one source of a resolution merge",
            {"x"},
            Resolutions{},
            [](Repo& r, const std::vector<std::string>&) {
              return "git update-ref refs/heads/x " + r.git.rev("late");
            },
            ""},
           {"an object of the second step missing",
            {"x", "y"},
            std::nullopt,
            [](Repo& r, const std::vector<std::string>& id_order) {
              const std::string tree = r.git.git({"rev-parse", id_order.back() + "^{tree}"});
              return "rm -f .git/objects/" + tree.substr(0, 2) + "/" + tree.substr(2);
            },
            "git [\"merge-tree\""},
           {"the merge branch locked by another git, for a clean merge",
            {"x", "y"},
            std::nullopt,
            [](Repo&, const std::vector<std::string>&) { return "touch .git/refs/heads/quillbay/merge-ids.lock"; },
            "git [\"commit\""},
           {"the merge branch locked by another git, for a resolution merge",
            {"x", "y"},
            Resolutions{},
            [](Repo&, const std::vector<std::string>&) { return "touch .git/refs/heads/quillbay/merge-ids.lock"; },
            "git [\"update-ref\""},
       }) {
    std::optional<std::string> first_tree;
    for (const auto& id_order : std::vector<std::vector<std::string>>{{"x", "y"}, {"y", "x"}}) {
      SCOPED_TRACE(c.name + ", commit ids in the order " + testing::PrintToString(id_order));
      Repo r;
      r.git.write("shared.txt", "1\n2\n3\n");
      r.base = r.git.commit_all("base");
      r.branch("x", {{"x.txt", "x\n"}, {"shared.txt", "x\n2\n3\n"}});
      r.branch("y", {{"y.txt", "y\n"}, {"shared.txt", "1\n2\ny\n"}});
      r.git.write("main.txt", "main\n");
      const std::string main = r.git.commit_all("target work");
      r.sort_ids(id_order);
      const std::string x = r.git.rev("x"), y = r.git.rev("y");
      r.git.git({"checkout", "-q", "-b", "late", "x"});
      r.git.write("late.txt", "late\n");
      r.git.commit_all("late");
      r.git.git({"checkout", "-q", "main"});
      r.on_next_worktree(c.meanwhile(r, id_order));

      const fs::path worktree = git_workspace::merge_root().value() / "ids";
      auto result = r.apply(c.sources, c.resolutions, "ids");
      std::optional<std::string> answered;
      if (c.error_start.empty()) {
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(result->commit_sha) << result->status;
        answered = *result->commit_sha;
        std::vector<std::string> parents{main, x};
        if (c.sources.size() == 2) parents.push_back(y);
        EXPECT_EQ(r.git.parents(*answered), parents);
        EXPECT_NE(r.git.try_git({"cat-file", "-e", *answered + ":late.txt"}).exit_code, 0);
        expect_no_scratch_commit(r, {"x", "y", "late"}, answered, worktree);
        // git's own merges of the same commits give the same tree.
        std::vector<std::string> merged{x};
        if (c.sources.size() == 2) merged.push_back(y);
        auto hand = r.by_hand("hand", merged);
        EXPECT_EQ(r.git.git({"rev-parse", *answered + "^{tree}"}), hand.git({"rev-parse", "HEAD^{tree}"}));
        if (!first_tree) first_tree = r.git.git({"rev-parse", *answered + "^{tree}"});
        EXPECT_EQ(r.git.git({"rev-parse", *answered + "^{tree}"}), *first_tree);
      } else {
        ASSERT_FALSE(result) << result->status;
        EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
        // The merge branch is where the call put it, at the target, and nothing is staged.
        EXPECT_EQ(r.git.rev("refs/heads/quillbay/merge-ids"), main);
        auto kept_worktree = test_support::GitRepo::open(worktree);
        EXPECT_EQ(kept_worktree.rev("HEAD"), main);
        expect_no_scratch_commit(r, {"x", "y", "late"}, answered, worktree);
        fs::remove(r.git / ".git/refs/heads/quillbay/merge-ids.lock");
      }
      EXPECT_EQ(r.git.rev("main"), main);
    }
  }
}

// A small file one source renames while the others edit it ends up renamed with every edit, in
// any order of the list and of the commit ids, as git's merges of the editing sources and then of
// the renaming one make it (git pairs a renamed file by content, and two sources' edits could take
// a file of three lines under its threshold).
TEST_F(MergeApplyIdOrders, ARenameIsFollowedWhateverTheOtherSourcesEdit) {
  for (const auto& [sources, id_order] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"a", "b", "c"}, {"a", "b", "c"}}, {{"c", "b", "a"}, {"c", "b", "a"}}}) {
    SCOPED_TRACE("sources " + testing::PrintToString(sources) + ", commit ids in the order " +
                 testing::PrintToString(id_order));
    Repo r;
    r.git.write("r.txt", "1\n2\n3\n");
    r.base = r.git.commit_all("base");
    r.branch("a", {}, {{"r.txt", "r2.txt"}});
    r.branch("b", {{"r.txt", "the first line of b\n2\n3\n"}});
    r.branch("c", {{"r.txt", "1\n2\nthe last line of c\n"}});
    r.git.write("main.txt", "main\n");
    r.git.commit_all("target work");
    r.sort_ids(id_order);
    auto merged = r.apply(sources, std::nullopt, "renamed-" + std::to_string(++runs_));
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_EQ(merged->status, "clean") << testing::PrintToString(merged->conflicts);
    EXPECT_EQ(r.blob(*merged->commit_sha + ":r2.txt"), "the first line of b\n2\nthe last line of c\n");
    auto hand = r.by_hand("hand", {"b", "c", "a"});
    EXPECT_EQ(r.git.git({"rev-parse", *merged->commit_sha + "^{tree}"}), hand.git({"rev-parse", "HEAD^{tree}"}));
    r.drop_by_hand();
  }
}

// A file that one source alone changes is left as git's own merge of that source leaves it: the
// index, the files with their modes and links, and the listed paths equal those of `git merge
// --no-ff --no-commit x` by hand, for x alone and beside a source that changes other files (listed
// first, its commit id sorting last); a clean merge commits git's tree. Resolving each listed path
// by hand commits the mode git's file has.
TEST_F(MergeApplyIdOrders, AFileOneSourceChangesIsLaidOutAsGitsOwnMergeOfIt) {
  struct Kind {
    std::string name;
    Files base;
    std::function<void(Repo&)> x;     // on branch x
    std::function<void(Repo&)> main;  // on main, committed after
  };
  const std::string five = "1\n2\n3\n4\n5\n";
  for (const Kind& kind : std::vector<Kind>{
           {"a small file renamed and edited, against an edit",
            {{"r.txt", "1\n2\n3\n"}},
            [](Repo& r) {
              r.git.git({"mv", "r.txt", "r2.txt"});
              r.git.write("r2.txt", "x\n2\n3\n");
            },
            [](Repo& r) { r.git.write("r.txt", "target\n2\n3\n"); }},
           {"a folder renamed with an edit, against an edit",
            {{"d/a.txt", "1\n2\n3\n"}, {"d/b.txt", "b\n"}},
            [](Repo& r) {
              r.git.git({"mv", "d", "e"});
              r.git.write("e/a.txt", "x\n2\n3\n");
            },
            [](Repo& r) { r.git.write("d/a.txt", "target\n2\n3\n"); }},
           {"CRLF lines",
            {{"c.txt", "1\r\n2\r\n3\r\n"}},
            [](Repo& r) { r.git.write("c.txt", "x\r\n2\r\n3\r\n"); },
            [](Repo& r) { r.git.write("c.txt", "target\r\n2\r\n3\r\n"); }},
           {"a link against a file, both added",
            {{"keep.txt", "k\n"}},
            [](Repo& r) { fs::create_symlink("keep.txt", r.git / "n"); },
            [](Repo& r) { r.git.write("n", "n\n"); }},
           {"an executable bit and an edit, against an edit",
            {{"e.sh", "1\n2\n3\n"}},
            [](Repo& r) {
              r.git.write("e.sh", "x\n2\n3\n");
              r.make_executable("e.sh");
            },
            [](Repo& r) { r.git.write("e.sh", "target\n2\n3\n"); }},
           {"a file that becomes a folder, against an edit, its moved name taken",
            {{"fd", "1\n2\n3\n"}},
            [](Repo& r) {
              r.git.remove("fd");
              r.git.write("fd/inner.txt", "inner\n");
            },
            [](Repo& r) {
              r.git.write("fd", "target\n2\n3\n");
              r.git.write("fd~HEAD", "taken\n");
            }},
           {"a file renamed two ways",
            {{"r.txt", "1\n2\n3\n"}},
            [](Repo& r) { r.git.git({"mv", "r.txt", "rx.txt"}); },
            [](Repo& r) { r.git.git({"mv", "r.txt", "rt.txt"}); }},
           {"a rename against a deletion",
            {{"r.txt", "1\n2\n3\n"}},
            [](Repo& r) { r.git.git({"mv", "r.txt", "r2.txt"}); },
            [](Repo& r) { r.git.remove("r.txt"); }},
           {"a binary file",
            {{"b.bin", std::string("base\0", 5)}},
            [](Repo& r) { r.git.write("b.bin", std::string("x\0", 2)); },
            [](Repo& r) { r.git.write("b.bin", std::string("main\0", 5)); }},
           {"a rename with an edit that merges",
            {{"r.txt", five}},
            [](Repo& r) {
              r.git.git({"mv", "r.txt", "r2.txt"});
              r.git.write("r2.txt", "1\n2\n3\n4\nx\n");
            },
            [](Repo& r) { r.git.write("r.txt", "target\n2\n3\n4\n5\n"); }},
           {"an executable bit that merges",
            {{"e.sh", five}},
            [](Repo& r) { r.make_executable("e.sh"); },
            [](Repo& r) { r.git.write("e.sh", "target\n2\n3\n4\n5\n"); }},
       }) {
    for (const std::vector<std::string>& sources : std::vector<std::vector<std::string>>{{"x"}, {"p", "x"}}) {
      SCOPED_TRACE(kind.name + ", sources " + testing::PrintToString(sources));
      Repo r;
      for (const auto& [path, text] : kind.base) r.git.write(path, text);
      r.base = r.git.commit_all("base");
      r.branch_with("x", [&] { kind.x(r); });
      r.branch("p", {{"p.only", "p\n"}});
      kind.main(r);
      r.git.commit_all("target work");
      r.sort_ids({"x", "p"});
      const std::string node = "alone-" + std::to_string(++runs_);

      auto plain = r.apply(sources, std::nullopt, node);
      ASSERT_TRUE(plain) << plain.error();
      if (plain->merge_worktree_path)
        expect_no_scratch_commit(r, {"x", "p"}, std::nullopt, *plain->merge_worktree_path);
      auto hand = r.unfinished_by_hand("hand", {sources.begin(), sources.end() - 1}, {"x"});
      const Snapshot git = snapshot(hand.path());
      if (git.unmerged.empty()) {
        ASSERT_EQ(plain->status, "clean");
        EXPECT_EQ(r.git.git({"rev-parse", *plain->commit_sha + "^{tree}"}), hand.git({"write-tree"}));
      } else {
        ASSERT_EQ(plain->status, "conflicts");
        EXPECT_EQ(plain->conflicts, git.unmerged);
        expect_same_worktree(plain->merge_worktree_path.value(), hand.path());
        if (sources.size() == 1) {
          Resolutions entries;
          for (const auto& path : git.unmerged) entries.push_back({path, ResolutionAction::Manual, "settled\n", {}});
          auto resolved = r.apply(sources, entries, node);
          ASSERT_TRUE(resolved) << resolved.error();
          ASSERT_EQ(resolved->status, "resolved");
          for (const auto& path : git.unmerged) {
            const auto file = git.files.find(path);
            if (file == git.files.end() || file->second.starts_with("link")) continue;
            EXPECT_EQ(r.git.git({"ls-tree", "--format=%(objectmode)", *resolved->commit_sha, "--", path}),
                      file->second.substr(0, 6))
                << path;
          }
        }
      }
      r.drop_by_hand();
    }
  }
}

// The line merge is git's: one source's change to a file, beside a source that changes another
// file, leaves the file git's own merge of it leaves, over seeded random texts of a few lines.
TEST_F(MergeApplyIdOrders, AFileOneSourceChangesMergesLineByLineAsGitDoes) {
  std::mt19937 random(117);
  auto edit = [&](const std::string& text) {
    std::vector<std::string> lines_of_text;
    for (std::string_view line : git_workspace::split_all(text, '\n'))
      if (!line.empty()) lines_of_text.emplace_back(line);
    for (int n = std::uniform_int_distribution(1, 3)(random); n > 0; --n) {
      const size_t at = std::uniform_int_distribution<size_t>(0, lines_of_text.size())(random);
      const auto place = lines_of_text.begin() + static_cast<std::ptrdiff_t>(at);
      const std::string word(1, "abcde"[std::uniform_int_distribution(0, 4)(random)]);
      const int kind = std::uniform_int_distribution(0, 2)(random);
      if (kind == 0) {
        lines_of_text.insert(place, word);
      } else if (at < lines_of_text.size() && kind == 1) {
        lines_of_text[at] = word;
      } else if (at < lines_of_text.size()) {
        lines_of_text.erase(place);
      }
    }
    std::string out;
    for (const auto& line : lines_of_text) out += line + "\n";
    return out.empty() ? std::string("-\n") : out;
  };
  for (int n = 0; n < 8; ++n) {
    std::string base;
    for (int i = std::uniform_int_distribution(2, 6)(random); i > 0; --i)
      base += std::string(1, "abcde"[std::uniform_int_distribution(0, 4)(random)]) + "\n";
    const std::string theirs = edit(base), ours = edit(base);
    SCOPED_TRACE("base " + testing::PrintToString(base) + ", x " + testing::PrintToString(theirs) + ", main " +
                 testing::PrintToString(ours));
    Repo r;
    r.git.write("f.txt", base);
    r.base = r.git.commit_all("base");
    r.branch("x", {{"f.txt", theirs}});
    r.branch("p", {{"p.only", "p\n"}});
    r.git.write("f.txt", ours);
    r.git.commit_all("target work");
    auto plain = r.apply({"x", "p"}, std::nullopt, "random-" + std::to_string(n));
    ASSERT_TRUE(plain) << plain.error();
    auto hand = r.unfinished_by_hand("hand", {"p"}, {"x"});
    if (plain->status == "conflicts") {
      expect_same_worktree(plain->merge_worktree_path.value(), hand.path());
    } else {
      ASSERT_EQ(plain->status, "clean");
      EXPECT_EQ(lines(hand.git({"diff", "--name-only", "--diff-filter=U"})), std::vector<std::string>{});
      EXPECT_EQ(r.git.git({"rev-parse", *plain->commit_sha + "^{tree}"}), hand.git({"write-tree"}));
    }
    r.drop_by_hand();
  }
}

// A file several sources change: stage 1 the base's version, stage 2 the target's, and a file that
// shows every source's side once, each merged into the target's file as `git merge-file` merges
// it; nothing is lost and nothing made up, and the listed paths, the kept worktree and the
// resolved tree are the same whatever the order of the list and of the commit ids.
TEST_F(MergeApplyIdOrders, AFileSeveralSourcesChangeShowsEachSideOnceInAnyOrder) {
  struct Run {
    std::vector<std::string> sources;
    std::vector<std::string> id_order;
  };
  struct Case {
    std::string name;
    Files base;
    std::function<void(Repo&)> build;  // the sources, then main's work (committed after)
    std::vector<Run> runs;
    std::vector<std::string> conflicts;
    std::function<void(Repo&, const fs::path& kept)> check;
    std::function<Resolutions()> resolve;
    std::function<void(Repo&, const std::string& resolved)> check_resolved;
  };
  auto manual = [](const std::vector<std::string>& paths) {
    return [paths] {
      Resolutions entries;
      for (const auto& path : paths) entries.push_back({path, ResolutionAction::Manual, "settled\n", {}});
      return entries;
    };
  };
  auto has_blob = [](Repo& r, const std::string& object) {
    return r.git.try_git({"cat-file", "-t", object}).out == "blob\n";
  };
  for (const Case& c : std::vector<Case>{
           {"a small file one source renames and two others edit",
            {{"r.txt", "1\n2\n3\n"}},
            [](Repo& r) {
              r.branch("x", {}, {{"r.txt", "r2.txt"}});
              r.branch("y", {{"r.txt", "y\n2\n3\n"}});
              r.branch("z", {{"r.txt", "1\n2\nz\n"}});
              r.git.write("r.txt", "target\n2\n3\n");
            },
            {{{"x", "y", "z"}, {"x", "y", "z"}},
             {{"z", "y", "x"}, {"x", "z", "y"}},
             {{"y", "x", "z"}, {"z", "y", "x"}}},
            {"r2.txt"},
            [](Repo& r, const fs::path& kept_dir) {
              EXPECT_FALSE(fs::exists(kept_dir / "r.txt"));
              EXPECT_EQ(stages_of(kept_dir, "r.txt"), "");
              // y's and z's lines are both in the file, each beside the target's.
              EXPECT_EQ(read_file(kept_dir / "r2.txt"),
                        "<<<<<<< HEAD\ntarget\n2\n3\n======= y\ny\n2\n3\n======= z\ntarget\n2\nz\n>>>>>>> z\n");
              const std::string base_blob = r.git.git({"rev-parse", r.base + ":r.txt"});
              EXPECT_EQ(stages_of(kept_dir, "r2.txt"),
                        "100644 " + base_blob + " 1\tr2.txt\n100644 " + r.git.git({"rev-parse", "main:r.txt"}) +
                            " 2\tr2.txt\n100644 " + r.git.git({"rev-parse", "y:r.txt"}) + " 3\tr2.txt");
            },
            manual({"r2.txt"}),
            [&](Repo& r, const std::string& head) { EXPECT_FALSE(has_blob(r, head + ":r.txt")); }},
           {"the same, the renaming source's name sorting last",
            {{"r.txt", "1\n2\n3\n"}},
            [](Repo& r) {
              r.branch("a", {{"r.txt", "a\n2\n3\n"}});
              r.branch("b", {{"r.txt", "1\n2\nb\n"}});
              r.branch("c", {}, {{"r.txt", "r2.txt"}});
              r.git.write("r.txt", "target\n2\n3\n");
            },
            {{{"a", "b", "c"}, {"a", "b", "c"}}, {{"c", "b", "a"}, {"c", "a", "b"}}},
            {"r2.txt"},
            [](Repo&, const fs::path& kept_dir) {
              EXPECT_FALSE(fs::exists(kept_dir / "r.txt"));
              EXPECT_EQ(stages_of(kept_dir, "r.txt"), "");
              EXPECT_EQ(read_file(kept_dir / "r2.txt"),
                        "<<<<<<< HEAD\ntarget\n2\n3\n======= a\na\n2\n3\n======= b\ntarget\n2\nb\n>>>>>>> b\n");
            },
            manual({"r2.txt"}),
            [&](Repo& r, const std::string& head) { EXPECT_FALSE(has_blob(r, head + ":r.txt")); }},
           {"one source makes a file executable, another edits it against the target",
            {{"e.sh", "1\n2\n3\n"}},
            [](Repo& r) {
              r.branch_with("x", [&] { r.make_executable("e.sh"); });
              r.branch("y", {{"e.sh", "y\n2\n3\n"}});
              r.git.write("e.sh", "target\n2\n3\n");
            },
            {{{"x", "y"}, {"x", "y"}}, {{"y", "x"}, {"y", "x"}}},
            {"e.sh"},
            [](Repo& r, const fs::path& kept_dir) {
              // The file and its mode are those git leaves when it merges x, then y.
              auto hand = r.unfinished_by_hand("hand", {"x"}, {"y"});
              EXPECT_EQ(snapshot(kept_dir).files.at("e.sh"), snapshot(hand.path()).files.at("e.sh"));
              EXPECT_TRUE(snapshot(kept_dir).files.at("e.sh").starts_with("100755 "));
            },
            manual({"e.sh"}),
            [](Repo& r, const std::string& head) {
              EXPECT_EQ(r.git.git({"ls-tree", "--format=%(objectmode)", head, "--", "e.sh"}), "100755");
            }},
           {"two sources rename one file two ways",
            {{"r.txt", "1\n2\n3\n"}},
            [](Repo& r) {
              r.branch("x", {}, {{"r.txt", "rx.txt"}});
              r.branch("y", {}, {{"r.txt", "ry.txt"}});
              r.git.write("other.txt", "target\n");
            },
            {{{"x", "y"}, {"x", "y"}}, {{"y", "x"}, {"x", "y"}}},
            {"r.txt", "rx.txt", "ry.txt"},
            [](Repo& r, const fs::path& kept_dir) {
              // As git leaves it: the base's version only, and no file.
              EXPECT_FALSE(fs::exists(kept_dir / "r.txt"));
              EXPECT_EQ(stages_of(kept_dir, "r.txt"),
                        "100644 " + r.git.git({"rev-parse", r.base + ":r.txt"}) + " 1\tr.txt");
              EXPECT_EQ(read_file(kept_dir / "rx.txt"), "1\n2\n3\n");
              EXPECT_EQ(read_file(kept_dir / "ry.txt"), "1\n2\n3\n");
            },
            [] {
              return Resolutions{{"r.txt", ResolutionAction::Source, std::nullopt, "x"},
                                 {"rx.txt", ResolutionAction::Manual, "settled\n", std::nullopt},
                                 {"ry.txt", ResolutionAction::Manual, "settled\n", std::nullopt}};
            },
            [&](Repo& r, const std::string& head) {
              EXPECT_FALSE(has_blob(r, head + ":r.txt"));
              EXPECT_TRUE(has_blob(r, head + ":rx.txt"));
              EXPECT_TRUE(has_blob(r, head + ":ry.txt"));
            }},
           {"a source another contains",
            {{"c.txt", "1\n2\n3\n"}},
            [](Repo& r) {
              r.branch("x", {{"c.txt", "x\n2\n3\n"}});
              r.git.git({"checkout", "-q", "-b", "y", "x"});
              r.git.write("y.txt", "y\n");
              r.git.commit_all("y");
              r.git.git({"checkout", "-q", "main"});
              r.branch("p", {{"p.only", "p\n"}});
              r.git.write("c.txt", "target\n2\n3\n");
            },
            // (x's id is never changed: y must go on holding it)
            {{{"x", "y", "p"}, {"x", "y", "p"}}, {{"p", "y", "x"}, {"x", "p", "y"}}},
            {"c.txt"},
            [](Repo& r, const fs::path& kept_dir) {
              // y's side once, as git's merge of p and then y (which holds x) leaves it.
              auto hand = r.unfinished_by_hand("hand", {"p"}, {"x", "y"});
              expect_same_worktree(kept_dir, hand.path());
            },
            manual({"c.txt"}),
            [](Repo&, const std::string&) {}},
           {"each side merged into the target's file as git merge-file merges it",
            {{"f.txt", "m\ne\n"}},
            [](Repo& r) {
              r.branch("x", {{"f.txt", "m\ne\nd\n"}});
              r.branch("y", {{"f.txt", "Y\nm\ne\n"}});
              r.git.write("f.txt", "X\nm\ne\ne\n");
            },
            {{{"x", "y"}, {"x", "y"}}, {{"y", "x"}, {"x", "y"}}},
            {"f.txt"},
            [](Repo& r, const fs::path& kept_dir) {
              // `git merge-file -p --theirs` of main, the base and x gives "X m e d"; of y, "Y m e e".
              EXPECT_EQ(read_file(kept_dir / "f.txt"),
                        "<<<<<<< HEAD\nX\nm\ne\ne\n======= x\nX\nm\ne\nd\n======= y\nY\nm\ne\ne\n>>>>>>> y\n");
              EXPECT_EQ(stages_of(kept_dir, "f.txt"),
                        "100644 " + r.git.git({"rev-parse", r.base + ":f.txt"}) + " 1\tf.txt\n100644 " +
                            r.git.git({"rev-parse", "main:f.txt"}) + " 2\tf.txt\n100644 " +
                            r.git.git({"rev-parse", "x:f.txt"}) + " 3\tf.txt");
            },
            manual({"f.txt"}),
            [](Repo&, const std::string&) {}},
           // Where the target has no file and the sources add what one block cannot show, the
           // first source by name keeps the path and each other source's version is moved aside.
           {"two sources add a link and a file where the target has none",
            {{"keep.txt", "k\n"}},
            [](Repo& r) {
              r.branch_with("x", [&] { fs::create_symlink("keep.txt", r.git / "n"); });
              r.branch("y", {{"n", "y\n"}});
              r.git.write("other.txt", "target\n");
            },
            {{{"x", "y"}, {"x", "y"}}, {{"y", "x"}, {"y", "x"}}},
            {"n", "n~y"},
            [](Repo& r, const fs::path& kept_dir) {
              const Snapshot seen = snapshot(kept_dir);
              EXPECT_EQ(seen.files.at("n"), "link to keep.txt");
              EXPECT_EQ(seen.files.at("n~y"), "100644 y\n");
              EXPECT_EQ(stages_of(kept_dir, "n"), "120000 " + r.git.git({"rev-parse", "x:n"}) + " 3\tn");
              EXPECT_EQ(stages_of(kept_dir, "n~y"), "100644 " + r.git.git({"rev-parse", "y:n"}) + " 3\tn~y");
            },
            manual({"n", "n~y"}),
            [](Repo&, const std::string&) {}},
           {"three sources add binary files where the target has none, two of them alike",
            {{"keep.txt", "k\n"}},
            [](Repo& r) {
              r.branch("x", {{"bin.dat", all_bytes()}});
              r.branch("y", {{"bin.dat", all_bytes_reversed()}});
              r.branch("z", {{"bin.dat", all_bytes()}});
              r.git.write("other.txt", "target\n");
            },
            {{{"x", "y", "z"}, {"x", "y", "z"}}, {{"z", "y", "x"}, {"y", "z", "x"}}},
            {"bin.dat", "bin.dat~y"},
            [](Repo& r, const fs::path& kept_dir) {
              EXPECT_EQ(read_file(kept_dir / "bin.dat"), all_bytes());
              EXPECT_EQ(stages_of(kept_dir, "bin.dat"),
                        "100644 " + r.git.git({"rev-parse", "x:bin.dat"}) + " 3\tbin.dat");
              EXPECT_EQ(stages_of(kept_dir, "bin.dat~y"),
                        "100644 " + r.git.git({"rev-parse", "y:bin.dat"}) + " 3\tbin.dat~y");
              EXPECT_FALSE(fs::exists(kept_dir / "bin.dat~z"));
            },
            manual({"bin.dat", "bin.dat~y"}),
            [](Repo&, const std::string&) {}},
           {"two sources change a binary file the target changes too",
            {{"bin.dat", "old\n"}},
            [](Repo& r) {
              r.branch("x", {{"bin.dat", all_bytes()}});
              r.branch("y", {{"bin.dat", all_bytes_reversed()}});
              r.git.write("bin.dat", all_bytes() + "target");
            },
            {{{"x", "y"}, {"x", "y"}}, {{"y", "x"}, {"y", "x"}}},
            {"bin.dat", "bin.dat~y"},
            [](Repo& r, const fs::path& kept_dir) {
              // As git keeps "ours": the target's file, with the base's, the target's and x's stages.
              EXPECT_EQ(read_file(kept_dir / "bin.dat"), all_bytes() + "target");
              EXPECT_EQ(stages_of(kept_dir, "bin.dat"),
                        "100644 " + r.git.git({"rev-parse", r.base + ":bin.dat"}) + " 1\tbin.dat\n100644 " +
                            r.git.git({"rev-parse", "main:bin.dat"}) + " 2\tbin.dat\n100644 " +
                            r.git.git({"rev-parse", "x:bin.dat"}) + " 3\tbin.dat");
              EXPECT_EQ(stages_of(kept_dir, "bin.dat~y"),
                        "100644 " + r.git.git({"rev-parse", "y:bin.dat"}) + " 3\tbin.dat~y");
            },
            manual({"bin.dat", "bin.dat~y"}),
            [](Repo&, const std::string&) {}},
       }) {
    std::optional<Kept> first_kept;
    std::optional<std::string> first_tree;
    for (const Run& run : c.runs) {
      SCOPED_TRACE(c.name + ", sources " + testing::PrintToString(run.sources) + ", commit ids in the order " +
                   testing::PrintToString(run.id_order));
      Repo r;
      for (const auto& [path, text] : c.base) r.git.write(path, text);
      r.base = r.git.commit_all("base");
      c.build(r);
      r.git.commit_all("target work");
      r.sort_ids(run.id_order);
      const std::string node = "several-" + std::to_string(++runs_);

      auto plain = r.apply(run.sources, std::nullopt, node);
      ASSERT_TRUE(plain) << plain.error();
      ASSERT_EQ(plain->status, "conflicts");
      EXPECT_EQ(plain->conflicts, c.conflicts);
      const fs::path kept_dir = plain->merge_worktree_path.value();
      c.check(r, kept_dir);
      r.drop_by_hand();
      const Kept state = kept(kept_dir);
      if (!first_kept) first_kept = state;
      EXPECT_EQ(state, *first_kept) << "the kept worktree depends on the order";

      auto resolved = r.apply(run.sources, c.resolve(), node);
      ASSERT_TRUE(resolved) << resolved.error();
      ASSERT_EQ(resolved->status, "resolved") << testing::PrintToString(resolved->conflicts);
      c.check_resolved(r, *resolved->commit_sha);
      const std::string tree = r.git.git({"rev-parse", *resolved->commit_sha + "^{tree}"});
      if (!first_tree) first_tree = tree;
      EXPECT_EQ(tree, *first_tree) << "the resolved tree depends on the order";
    }
  }
}

}  // namespace
