/*
 * Covers reading and moving git refs: parsing git's listings, resolving names to commits, taking a
 * snapshot for the page, and updating branches and Quillbay pointers. The parsers and name rules
 * are tested on plain text; the other tests use a small repository with known commits and check
 * both the returned value and what git holds afterwards. Updates are confined to two namespaces,
 * and values that look like options or contain a NUL are refused, so outside text cannot change
 * what a git command does. The last test repeats the main calls through the page's command table,
 * where the JSON form matters.
 */
#include "git/refs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "common/file_io.h"

#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using namespace git_workspace;
using test_support::GitRepo;
using test_support::TempDir;

// Compared as a whole, both for the direct call and for the page command, so the page shows the
// same text as the function returns.
const std::string kNamespaceRefusal = "Only local branches and Quillbay pointers can be updated.";

// Rebuilds the full message for one value, so refusal("-d") names `-d`. The tests compare the
// whole text, which also shows that git was not the one to answer.
std::string refusal(const std::string& value) {
  return "Invalid revision `" + value + "`: a revision must not begin with \"-\"";
}

TEST(RefLines, LineRuleOnCannedText) {
  // Six lines give four records, because the blank one and the one with three fields are skipped
  // without an error. The carriage return of the first line must not end up in its date.
  auto refs = parse_local_ref_lines(
      "refs/heads/a\ta\t111\t2024-01-01T00:00:00+00:00\r\n"
      "\n"
      "refs/heads/short\tshort\t222\n"                    // three fields: dropped
      "refs/heads/b\tb\t333\t\n"                           // empty date: absent
      "refs/heads/c\tc\t444\tdate\twith\ttabs\n"          // the last field keeps further TABs
      "refs/heads/d\td\t555\tno-final-newline");
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0], (GitLocalRefInfo{"refs/heads/a", "a", "111", "2024-01-01T00:00:00+00:00"}));
  EXPECT_EQ(refs[1], (GitLocalRefInfo{"refs/heads/b", "b", "333", std::nullopt}));
  EXPECT_EQ(refs[2].committed_at, "date\twith\ttabs");
  EXPECT_EQ(refs[3].committed_at, "no-final-newline");

  // git's order is ref, name, id, while the struct holds name, id, ref. Only three fields are
  // split here, so in the last line "a" TAB "b" stays together as the id; "bad" TAB "line" has two
  // fields and is dropped.
  auto pointers = parse_branch_pointer_lines("refs/quillbay/pointers/x\tx\t1\n\nbad\tline\n" "r\tn\ta\tb\r\n");
  ASSERT_EQ(pointers.size(), 2u);
  EXPECT_EQ(pointers[0], (BranchPointerInfo{"x", "1", "refs/quillbay/pointers/x"}));
  EXPECT_EQ(pointers[1], (BranchPointerInfo{"n", "a\tb", "r"}));

  // Blank lines are skipped even when one field would be enough, so they cannot turn into a record
  // with an empty name.
  EXPECT_TRUE(split_ref_lines("", 3).empty());
  EXPECT_TRUE(split_ref_lines("\r\n\n", 1).empty());

  // Only the pointers directory counts as "pointer"; another name under refs/quillbay/ is a plain
  // "ref".
  EXPECT_EQ(ref_kind("refs/heads/main"), "branch");
  EXPECT_EQ(ref_kind("refs/quillbay/pointers/a/b"), "pointer");
  EXPECT_EQ(ref_kind("refs/tags/v1"), "ref");
  EXPECT_EQ(ref_kind("refs/quillbay/nodes/x"), "ref");
}

TEST(PointerNames, Normalisation) {
  struct Case {
    // The steps are: trim white space, strip slashes at both ends, then turn each remaining space
    // into a dash. "  /feature x/ " becomes "/feature x/", "feature x", "feature-x". Two spaces
    // give two dashes, and "/ x /" keeps the spaces that lay inside the slashes, as dashes.
    std::string given, normalised;
  } cases[] = {
      {"  /feature x/ ", "feature-x"},
      {"team/a b", "team/a-b"},
      {"///", ""},
      {"\t a  b \n", "a--b"},
      {"/ x /", "-x-"},  // only the outer white space goes before the slashes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_pointer_name(c.given), c.normalised) << c.given;
    // pointer_ref normalises the name itself, so callers pass the raw text. For "///" it yields
    // the bare prefix, which is left for git to refuse.
    EXPECT_EQ(pointer_ref(c.given), "refs/quillbay/pointers/" + c.normalised) << c.given;
  }
}

// main:    c1 - c2 (HEAD, tag v1 annotated at c1)
// feature: c1 - f1
// pointer team/a at c1
struct RefsTest : ::testing::Test {
  // Declared before repo so that it is destroyed after it. repo is a pointer because it is only
  // built in SetUp.
  TempDir dir;
  std::unique_ptr<GitRepo> repo;
  std::string c1, c2, f1;

  // The commits are made in the order c1, f1, c2, and the newest-first listing below depends on
  // it. The tag is set while c1 is the only commit.
  void SetUp() override {
    repo = std::make_unique<GitRepo>(dir / "repo");
    repo->write("a.txt", "1\n");
    c1 = repo->commit_all("c1");
    repo->tag_annotated("v1");
    repo->git({"checkout", "-q", "-b", "feature"});
    repo->write("f.txt", "f\n");
    f1 = repo->commit_all("f1");
    repo->git({"checkout", "-q", "main"});
    repo->write("a.txt", "2\n");
    c2 = repo->commit_all("c2");
    repo->git({"update-ref", "refs/quillbay/pointers/team/a", c1});
  }
  const std::filesystem::path& path() const { return repo->path(); }
  // Asks git for the committer date in strict ISO form, so the expected value comes from the
  // commit itself.
  std::string committed_at(const std::string& sha) { return repo->git({"log", "-1", "--format=%cI", sha}); }
};

TEST_F(RefsTest, ListsLocalRefsNewestFirst) {
  auto refs = list_local_refs(path());
  ASSERT_TRUE(refs) << refs.error();
  ASSERT_EQ(refs->size(), 3u);
  EXPECT_EQ((*refs)[0], (GitLocalRefInfo{"refs/heads/main", "main", c2, committed_at(c2)}));
  EXPECT_EQ((*refs)[1], (GitLocalRefInfo{"refs/heads/feature", "feature", f1, committed_at(f1)}));
  // The short name only loses "refs/", so a pointer is still recognisable next to a branch with
  // the same last part.
  EXPECT_EQ((*refs)[2], (GitLocalRefInfo{"refs/quillbay/pointers/team/a", "quillbay/pointers/team/a", c1,
                                         "2024-01-01T00:02:00+00:00"}));  // tags are not listed

  auto outside = list_local_refs(dir / "missing");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().starts_with(R"(git ["for-each-ref", "--sort=-committerdate", )")) << outside.error();
}

TEST_F(RefsTest, ResolvesTips) {
  // The strict variant uses its argument exactly as given and reports an unknown name as an error
  // that quotes the git command.
  EXPECT_EQ(resolve_ref_tip(path(), "main").value(), c2);
  EXPECT_EQ(resolve_ref_tip(path(), "v1").value(), c1);  // an annotated tag peels to its commit
  EXPECT_EQ(resolve_ref_tip(path(), "refs/quillbay/pointers/team/a").value(), c1);
  auto unknown = resolve_ref_tip(path(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with(R"(git ["rev-parse", "nope^{commit}"] failed: )")) << unknown.error();
  EXPECT_FALSE(resolve_ref_tip(path(), " main"));  // used as given

  // The quiet variant trims its argument and treats an unknown or empty name as a successful
  // answer without a commit, so a caller has to check both the result and the optional inside it.
  EXPECT_EQ(resolve_ref_tip_quiet(path(), " main \n").value(), c2);
  EXPECT_EQ(resolve_ref_tip_quiet(path(), "v1").value(), c1);
  EXPECT_EQ(resolve_ref_tip_quiet(path(), "nope").value(), std::nullopt);
  EXPECT_EQ(resolve_ref_tip_quiet(path(), "").value(), std::nullopt);
  // Only a git that cannot start is a failure.
  auto no_repo = resolve_ref_tip_quiet(dir / "missing", "HEAD");
  ASSERT_FALSE(no_repo);
  EXPECT_TRUE(no_repo.error().starts_with(R"(git ["rev-parse", "--verify", "--quiet", "HEAD^{commit}"] failed: )"));
}

// Git would read each argument only up to a NUL: the rest of the text must not be dropped quietly.
TEST_F(RefsTest, ANulByteInARefOrNameIsRefusedNotCut) {
  using namespace std::string_literals;
  // The "s" suffix keeps the bytes after the NUL. A plain literal would end at "main", a valid
  // ref, and the call would succeed without testing anything.
  auto tip = resolve_ref_tip(path(), "refs/heads/main\0 --evil"s);
  ASSERT_FALSE(tip);
  EXPECT_NE(tip.error().find("argument contains a NUL byte"), std::string::npos) << tip.error();
  auto pointer = create_branch_pointer(path(), "p1\0zzz"s, c1);
  ASSERT_FALSE(pointer);
  EXPECT_NE(pointer.error().find("argument contains a NUL byte"), std::string::npos) << pointer.error();
  // Had the name been cut at the NUL, a pointer p1 would now exist.
  EXPECT_EQ(resolve_ref_tip_quiet(path(), "refs/quillbay/pointers/p1").value(), std::nullopt);
}

TEST_F(RefsTest, CurrentBranchAndSnapshot) {
  EXPECT_EQ(resolve_current_branch_ref_sync(path()).value(), "refs/heads/main");
  // A tag of the same name makes git's short form "heads/main"; the full name stays right.
  repo->git({"tag", "main", c1});
  EXPECT_EQ(resolve_current_branch_ref_sync(path()).value(), "refs/heads/main");

  // Seven requests give five answers: the two blank ones are dropped, the rest keep their order,
  // and HEAD is answered twice. Names are trimmed. "nope" has neither commit nor error, while "-x"
  // carries its own error without failing the others.
  auto snapshot = snapshot_git_refs(path(), {"", "  ", "HEAD", " feature ", "nope", "HEAD", "-x"});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->head_sha, c2);
  EXPECT_EQ(snapshot->current_branch_ref, "refs/heads/main");
  std::vector<GitRefTipInfo> expected{
      {"HEAD", c2, std::nullopt},
      {"feature", f1, std::nullopt},
      {"nope", std::nullopt, std::nullopt},
      {"HEAD", c2, std::nullopt},
      {"-x", std::nullopt, refusal("-x")},
  };
  EXPECT_EQ(snapshot->refs, expected);
  // With only blank entries the snapshot still succeeds; just its list of refs is empty.
  EXPECT_TRUE(snapshot_git_refs(path(), {"", "  "}).value().refs.empty());

  repo->git({"checkout", "-q", "--detach", f1});
  // A detached HEAD is a normal state: there is no branch name and no error, and the snapshot
  // still reports the commit.
  EXPECT_EQ(resolve_current_branch_ref_sync(path()).value(), std::nullopt);
  auto detached = snapshot_git_refs(path(), {});
  EXPECT_EQ(detached->head_sha, f1);
  EXPECT_EQ(detached->current_branch_ref, std::nullopt);

  EXPECT_FALSE(snapshot_git_refs(dir / "missing", {"HEAD"}));
}

// However many refs the page asks for, the snapshot costs the same two git processes (a wrapper
// ahead of git on PATH counts them); a request beyond the cap is refused before git runs.
TEST_F(RefsTest, SnapshotOfManyRefsRunsGitTwiceAndRefusesTooManyRefs) {
  std::filesystem::create_directories(dir / "bin");
  const auto calls = dir / "git-calls";
  {
    // The inner block closes the file before it is run: the text has to be on disk, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream wrapper(dir / "bin" / "git");
    // Writes the subcommand to the log and hands over to git by its absolute path; a bare "git"
    // would find this wrapper again through PATH.
    wrapper << "#!/bin/sh\necho \"$1\" >> '" << calls.string() << "'\nexec /usr/bin/git \"$@\"\n";
  }
  std::filesystem::permissions(dir / "bin" / "git", std::filesystem::perms::owner_all);
  std::vector<std::string> requested;
  // The names repeat in threes, main, nope, v1, so index 3 is main again. The check below uses the
  // same remainder to expect c2, nothing or c1, which would expose answers that had slipped by
  // one.
  for (int i = 0; i < 3000; ++i) requested.push_back(i % 3 == 0 ? "main" : i % 3 == 1 ? "nope" : "v1");
  // A line break inside a name must not be taken for the end of a request, which would shift every
  // later answer. It counts as one unknown ref.
  requested.push_back("a\nb");
  // The explicit length of 3 keeps the NUL and the "x" in the string.
  requested.push_back(std::string("m\0x", 3));

  const std::string saved_path = std::getenv("PATH");
  setenv("PATH", ((dir / "bin").string() + ":" + saved_path).c_str(), 1);
  auto snapshot = snapshot_git_refs(path(), requested);
  // Made while the wrapper is still on PATH, so a git started for the refused request would show
  // up in the log.
  auto refused = snapshot_git_refs(path(), std::vector<std::string>(kMaxSnapshotRefs + 1, "main"));
  // Restored before the first assertion, since a failing ASSERT leaves the test and the wrapper
  // would then stay in use for later tests.
  setenv("PATH", saved_path.c_str(), 1);

  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->head_sha, c2);
  ASSERT_EQ(snapshot->refs.size(), requested.size());
  for (size_t i = 0; i < 3000; ++i) {
    std::optional<std::string> expected = i % 3 == 0 ? std::optional(c2) : i % 3 == 1 ? std::nullopt : std::optional(c1);
    EXPECT_EQ(snapshot->refs[i].commit_sha, expected) << i;
    EXPECT_EQ(snapshot->refs[i].error, std::nullopt) << i;
  }
  EXPECT_EQ(snapshot->refs[3000], (GitRefTipInfo{"a\nb", std::nullopt, std::nullopt}));
  // The entry with the NUL gets an error of its own while the 3001 before it are still answered.
  ASSERT_TRUE(snapshot->refs[3001].error);
  EXPECT_NE(snapshot->refs[3001].error->find("argument contains a NUL byte"), std::string::npos);
  // One line per process: one for the current branch and one for all the commits together. The
  // oversized request added none.
  EXPECT_EQ(common::read_file_bytes(calls).value_or(""), "symbolic-ref\ncat-file\n");

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "snapshot_git_refs reads at most 10000 refs per request; 10001 were requested");
}

TEST(RefsUnborn, NoCommitsYet) {
  TempDir dir;
  GitRepo repo(dir / "repo");
  // Before the first commit HEAD already names main, but main has no commit. The branch is
  // therefore known while the ids are empty, and none of this is an error.
  auto snapshot = snapshot_git_refs(repo.path(), {"main"});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->head_sha, std::nullopt);
  EXPECT_EQ(snapshot->current_branch_ref, "refs/heads/main");
  EXPECT_EQ(snapshot->refs, (std::vector<GitRefTipInfo>{{"main", std::nullopt, std::nullopt}}));
  EXPECT_TRUE(list_local_refs(repo.path()).value().empty());
}

TEST_F(RefsTest, BranchPointers) {
  auto created = create_branch_pointer(path(), "  /feature x/ ", c1);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, "refs/quillbay/pointers/feature-x");
  ASSERT_TRUE(create_branch_pointer(path(), "team/a b", f1));
  // Creating an existing pointer moves it.
  ASSERT_TRUE(create_branch_pointer(path(), "feature x", c2));

  auto listed = list_branch_pointers(path());
  ASSERT_TRUE(listed) << listed.error();
  // The listing is sorted by name, not by creation: team/a dates from SetUp but comes after
  // feature-x.
  std::vector<BranchPointerInfo> expected{
      {"feature-x", c2, "refs/quillbay/pointers/feature-x"},
      {"team/a", c1, "refs/quillbay/pointers/team/a"},
      {"team/a-b", f1, "refs/quillbay/pointers/team/a-b"},
  };
  EXPECT_EQ(*listed, expected);

  // Moving creates a missing pointer; deleting removes it.
  ASSERT_TRUE(move_branch_pointer(path(), "fresh", f1));
  EXPECT_EQ(repo->rev("refs/quillbay/pointers/fresh"), f1);
  ASSERT_TRUE(move_branch_pointer(path(), "/fresh/", c1));
  EXPECT_EQ(repo->rev("refs/quillbay/pointers/fresh"), c1);
  // Deleting normalises the name too, so the blanks around it do not matter.
  ASSERT_TRUE(delete_branch_pointer(path(), " fresh "));
  EXPECT_NE(repo->try_git({"rev-parse", "--verify", "refs/quillbay/pointers/fresh"}).exit_code, 0);

  // git's ref rules decide which names are refused, in its own words.
  auto empty = create_branch_pointer(path(), "///", c1);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with(
      R"(git ["update-ref", "--end-of-options", "refs/quillbay/pointers/", ")" + c1 + R"("] failed: fatal: )"))
      << empty.error();
  // The dots would lead out of the pointer namespace to main; git accepts no ref name with ".." in
  // it, and main keeps its commit.
  EXPECT_FALSE(create_branch_pointer(path(), "../../heads/main", c1));
  EXPECT_EQ(repo->rev("main"), c2);
  EXPECT_FALSE(move_branch_pointer(path(), "x", std::string(40, 'f')));  // no such object

  // Values from outside never become options: "-d" would otherwise delete the ref.
  EXPECT_EQ(create_branch_pointer(path(), "team/a", "-d").error(), refusal("-d"));
  EXPECT_EQ(move_branch_pointer(path(), "team/a", "--stdin").error(), refusal("--stdin"));
  EXPECT_EQ(repo->rev("refs/quillbay/pointers/team/a"), c1);
}

TEST_F(RefsTest, UpdateGitRef) {
  // Outside the two namespaces nothing runs and nothing changes.
  for (std::string ref : {"refs/tags/v1", " refs/heads/main", "refs/remotes/origin/main", "HEAD", "main", ""})
    EXPECT_EQ(update_git_ref(path(), ref, c1, std::nullopt).error(), kNamespaceRefusal) << ref;
  EXPECT_EQ(repo->rev("main"), c2);
  EXPECT_EQ(repo->rev("v1"), c1);

  // The bare prefix passes the test and git refuses it.
  auto bare = update_git_ref(path(), "refs/heads/", c1, std::nullopt);
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().starts_with(R"(git ["update-ref", "--end-of-options", "refs/heads/", )")) << bare.error();

  // Blank expected values mean none: unconditional, creating a missing branch.
  ASSERT_TRUE(update_git_ref(path(), "refs/heads/new", f1, "   "));
  EXPECT_EQ(repo->rev("new"), f1);
  ASSERT_TRUE(update_git_ref(path(), "refs/heads/new", c1, ""));
  EXPECT_EQ(repo->rev("new"), c1);

  // Compare-and-swap: matches, then fails once the ref has moved under it, leaving the ref.
  ASSERT_TRUE(update_git_ref(path(), "refs/heads/feature", c2, " " + f1 + " "));
  EXPECT_EQ(repo->rev("feature"), c2);
  // The branch is at c2 by now, so expecting f1 is out of date. git compares and writes in one
  // step, which means a change made in between is not overwritten.
  auto stale = update_git_ref(path(), "refs/heads/feature", c1, f1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().starts_with(R"(git ["update-ref", "--end-of-options", "refs/heads/feature", ")" + c1 +
                                        R"(", ")" + f1 + R"("] failed: fatal: )"))
      << stale.error();
  EXPECT_EQ(repo->rev("feature"), c2);
  ASSERT_TRUE(update_git_ref(path(), "refs/quillbay/pointers/team/a", f1, c1));
  EXPECT_EQ(repo->rev("refs/quillbay/pointers/team/a"), f1);

  // "-d" as the new value would delete the branch; it is refused and the branch stays.
  EXPECT_EQ(update_git_ref(path(), "refs/heads/feature", "-d", std::nullopt).error(), refusal("-d"));
  // The expected value is trimmed before the check, so a leading space does not hide the dash, and
  // the message names "-x" without it.
  EXPECT_EQ(update_git_ref(path(), "refs/heads/feature", c1, " -x").error(), refusal("-x"));
  EXPECT_EQ(repo->rev("feature"), c2);
  EXPECT_EQ(resolve_ref_tip(path(), "--x").error(), refusal("--x"));
}

TEST_F(RefsTest, PageCommands) {
  command_registry::CommandTable table;
  page_commands::register_git_ref_commands(table);
  app::AppHandle& app = test_support::program_lifetime_app(dir.path() / "app");
  // Adds the repository path that each command needs, then waits for the answer. args is taken by
  // value, so the caller's JSON is not changed.
  auto call = [&](std::string_view name, common::Json args) {
    args["repoPath"] = path().string();
    return command_registry::invoke_and_wait(table, app, name, command_registry::Payload::from_json(std::move(args)));
  };

  EXPECT_EQ(call("create_branch_pointer", {{"pointerName", "  /feature x/ "}, {"commitSha", c1}}).value(),
            "refs/quillbay/pointers/feature-x");
  // Arguments are in camel case and results in snake case. Comparing the compact text also fixes
  // the order of the keys.
  EXPECT_EQ(common::to_compact(call("list_branch_pointers", common::Json::object()).value()),
            R"([{"name":"feature-x","commit_sha":")" + c1 +
                R"(","git_ref":"refs/quillbay/pointers/feature-x"},{"name":"team/a","commit_sha":")" + c1 +
                R"(","git_ref":"refs/quillbay/pointers/team/a"}])");
  // Commands with nothing to report answer with null, so the page tells success from failure by
  // the error alone.
  EXPECT_TRUE(call("move_branch_pointer", {{"pointerName", "feature-x"}, {"newCommitSha", f1}}).value().is_null());
  EXPECT_TRUE(call("delete_branch_pointer", {{"pointerName", "feature-x"}}).value().is_null());
  // A null expected id means no comparison. The branch goes from f1 to c2 although neither
  // contains the other, as update-ref asks for no fast-forward.
  EXPECT_TRUE(call("update_git_ref", {{"gitRef", "refs/heads/feature"}, {"newCommitSha", c2},
                                      {"expectedCurrentSha", nullptr}})
                  .value()
                  .is_null());
  EXPECT_EQ(call("update_git_ref", {{"gitRef", "refs/tags/v1"}, {"newCommitSha", c2}}).error(), kNamespaceRefusal);
  EXPECT_EQ(call("resolve_ref_tip", {{"gitRef", "v1"}}).value(), c1);
  EXPECT_EQ(call("resolve_current_branch_ref", common::Json::object()).value(), "refs/heads/main");
  EXPECT_EQ(call("list_local_refs", common::Json::object()).value().size(), 3u);
  // The answer carries the trimmed name. Absent values appear as null instead of being left out,
  // so each entry has the same keys.
  EXPECT_EQ(common::to_compact(call("snapshot_git_refs", {{"gitRefs", {" main ", "nope"}}}).value()),
            R"({"head_sha":")" + c2 + R"(","current_branch_ref":"refs/heads/main","refs":[{"git_ref":"main",)"
            R"("commit_sha":")" + c2 + R"(","error":null},{"git_ref":"nope","commit_sha":null,"error":null}]})");
  // A missing list is an error, unlike a list without usable names, which gives a snapshot with no
  // refs.
  EXPECT_EQ(call("snapshot_git_refs", common::Json::object()).error(),
            "invalid args `gitRefs` for command `snapshot_git_refs`: command snapshot_git_refs missing required key "
            "gitRefs");

  repo->git({"checkout", "-q", "--detach"});
  // The empty optional of a detached HEAD reaches the page as null, not as an error or an empty
  // string.
  EXPECT_TRUE(call("resolve_current_branch_ref", common::Json::object()).value().is_null());
}

}  // namespace
