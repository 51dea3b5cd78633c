// Review worktrees, the reads of files at commits, the text cut, the checks of outside input, and
// the per-file context, on a real repository with the real git.
#include <gtest/gtest.h>

#include "common/ids.h"
#include "merge_review/file_context.h"
#include "merge_review/review_git.h"
#include "merge_review/workspace.h"
#include "process/command_guards.h"
#include "merge_review/review_fixture.h"

namespace {

using namespace merge_review;
using merge_review_test::RepoFixture;
namespace fs = std::filesystem;

// Calls the pieces that a review is built from one by one, without a runner. A workspace is
// created and cleaned up as a pair tied together by its run id. Scope checking comes before
// context gathering: the first refuses bad paths, and the second reads diffs and contents for each
// file against each source. The fixture's commits are shared by the tests: `target` changes the
// first line of a.txt, `source1` the third, and `orphan` has no ancestor in common with `target`.
class MergeReviewWorkspace : public RepoFixture {};

TEST_F(MergeReviewWorkspace, CreateMakesADetachedWorktreeInTheGitFolderAndCleanUpRemovesIt) {
  auto created = create_review_workspace(repo.path().string(), target);
  ASSERT_TRUE(created) << created.error();
  // These names refer into `created`, which therefore has to live until the end of the test.
  const auto& [run_id, workspace] = *created;
  EXPECT_TRUE(common::is_uuid_text(run_id));
  EXPECT_EQ(workspace.repo_path, repo.path().string());
  EXPECT_EQ(fs::path(workspace.worktree_path), repo.path() / ".git/quillbay/merge-reviews" / run_id);
  EXPECT_TRUE(listed_worktree(workspace.worktree_path));
  auto opened = test_support::GitRepo::open(workspace.worktree_path);
  EXPECT_EQ(opened.head(), target);
  // With `-q`, `symbolic-ref` exits with 1 and prints nothing when HEAD holds a commit instead of
  // a branch name.
  EXPECT_EQ(opened.try_git({"symbolic-ref", "-q", "HEAD"}).exit_code, 1) << "detached";

  // A second create for the same target is a second, independent worktree.
  auto second = create_review_workspace(repo.path().string(), target).value();
  EXPECT_NE(second.first, run_id);

  // The run's sandbox goes first, then the worktree; a second clean-up finds nothing to do.
  auto sandbox = command_guards::agent_runtime_layout(run_id, workspace.worktree_path).sandbox_dir;
  // No agent ran here, so the sandbox is made by hand; the nested folder shows that the removal is
  // recursive.
  fs::create_directories(sandbox / "tmp");
  cleanup_review_workspace(run_id, workspace);
  cleanup_review_workspace(run_id, workspace);
  EXPECT_FALSE(fs::exists(sandbox));
  EXPECT_FALSE(fs::exists(workspace.worktree_path));
  // Git keeps its own record of worktrees, so deleting the folder alone would still leave an entry
  // in the list. The second worktree must survive its neighbour's clean-up.
  EXPECT_FALSE(listed_worktree(workspace.worktree_path));
  EXPECT_TRUE(listed_worktree(second.second.worktree_path));
  cleanup_review_workspace(second.first, second.second);
  EXPECT_EQ(worktrees().size(), 1u);
  EXPECT_TRUE(fs::is_directory(repo.path() / ".git/quillbay/merge-reviews")) << "the reviews folder stays";
}

TEST_F(MergeReviewWorkspace, CreateFailsWithGitsTextAndCleanUpLeavesForeignFoldersAlone) {
  // The id is well formed but names no commit here, so the failure comes from `worktree add`,
  // after the repository's git folder was found. A folder that does not exist already fails at
  // that earlier `rev-parse` step. Only the start of each error is compared, since the rest is
  // git's own wording.
  auto unknown = create_review_workspace(repo.path().string(), "0000000000000000000000000000000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("git [\"worktree\", \"add\", \"--detach\", ")) << unknown.error();
  auto not_a_repo = create_review_workspace((dir / "nowhere").string(), target);
  ASSERT_FALSE(not_a_repo);
  EXPECT_TRUE(not_a_repo.error().starts_with("git [\"rev-parse\", \"--git-dir\"] failed: ")) << not_a_repo.error();

  // A run id that is not one plain component never names what the clean-up deletes.
  fs::create_directories(dir / "sandboxes/keep");
  // Joined to a folder, ".." names its parent, which could take `keep` along with it. The worktree
  // path beside it does not exist either, and the call has to cope with that.
  cleanup_review_workspace("..", ReviewWorkspace{repo.path().string(), (dir / "sandboxes/x").string()});
  EXPECT_TRUE(fs::exists(dir / "sandboxes/keep"));
}

TEST_F(MergeReviewWorkspace, FilesAtACommitAndTheTextCut) {
  const std::string wide = merge_review_test::wide_text();
  struct Case {
    std::string commit, path;
    std::optional<std::string> text;
  };
  // No text is the single answer for a file with NUL bytes, a path absent from the commit and an
  // unknown commit. An empty file is different: it yields an empty string, so callers can tell
  // "empty" from "not there".
  const Case cases[] = {
      {target, "a.txt", "ONE\ntwo\nthree\n"},
      {target, "empty.txt", ""},
      {target, "nul.bin", std::nullopt},
      {target, "added.txt", std::nullopt},
      {"not-a-commit", "a.txt", std::nullopt},
      {target, "wide.txt", wide},  // 21,000 bytes but 7,000 characters: whole, without the marker
  };
  for (const auto& c : cases)
    EXPECT_EQ(show_file_at_commit(repo.path(), c.commit, c.path, 16'000), c.text) << c.commit << ":" << c.path;

  const std::string ascii(12'000, 'x');
  // A text of exactly the limit is left alone. One character more is cut back to 12,000 and the
  // marker is added on top, so the result is longer than the limit by the marker's length.
  EXPECT_EQ(truncate_text(ascii, 12'000), ascii);
  EXPECT_EQ(truncate_text(ascii + "y", 12'000), ascii + std::string(kTruncationMarker));
  EXPECT_EQ(truncate_text(wide, 7'000), wide) << "characters are counted, not bytes";
  // Each character takes three bytes, so 6,999 of them keep 20,997 bytes. A cut by bytes would
  // give another size and could split a character.
  std::string cut = truncate_text(wide, 6'999);
  EXPECT_EQ(cut.size(), 6'999u * 3 + kTruncationMarker.size()) << "cut in characters, never inside one";
}

TEST_F(MergeReviewWorkspace, OutsideRevisionsAndPathsAreCheckedBeforeGitSeesThem) {
  // A branch name and a ten-digit prefix both come back as the full commit id.
  EXPECT_EQ(resolve_commit(repo.path(), "main").value(), target);
  EXPECT_EQ(resolve_commit(repo.path(), target.substr(0, 10)).value(), target);
  // Git would read a leading hyphen as an option, so this text is refused before a command is
  // built from it.
  EXPECT_EQ(resolve_commit(repo.path(), "--output=/tmp/x").error(),
            "Invalid revision `--output=/tmp/x`: a revision must not begin with \"-\"");
  // The `^{commit}` suffix makes git follow a tag to its commit and refuse objects that are not
  // commits.
  EXPECT_TRUE(resolve_commit(repo.path(), "nope").error().starts_with("git [\"rev-parse\", \"--verify\", \"nope^{commit}\"] failed: "));

  // Wildcards and a leading colon have a meaning in git's pathspecs but are also legal in file
  // names, so the check lets them through; it looks only at the shape of the path.
  for (const char* good : {"a.txt", "dir/b c.txt", "*.txt", ":(glob)x"}) EXPECT_TRUE(check_review_file_path(good)) << good;
  const std::pair<const char*, const char*> bad[] = {
      {"/etc/passwd", "Invalid review file path `/etc/passwd`: the path must be relative to the repository root"},
      {"../x", "Invalid review file path `../x`: the path must not contain a \"..\" component"},
      {"a/.git/config", "Invalid review file path `a/.git/config`: the path must not reach into \".git\""},
      {"", "Invalid review file path ``: the path is empty"},
  };
  for (const auto& [path, error] : bad) EXPECT_EQ(check_review_file_path(path).error(), error);
}

TEST_F(MergeReviewWorkspace, FileContextHoldsEverySourceInOrderWithBoundsAndLabels) {
  // One source is given as a full id and the other as a branch name. The label keyed by "source2"
  // matches its text exactly, while the one keyed by eight digits of `source1` must not match.
  auto scope = check_review_scope(repo.path().string(), "main", {source1, "source2"},
                                  SourceLabels{{"source2", "Second"}, {source1.substr(0, 8), "short key"}},
                                  {{"a.txt", "conflicted"}, {"gone.txt", "auto"}, {"added.txt", "auto"}});
  ASSERT_TRUE(scope) << scope.error();
  auto contexts = gather_file_contexts(*scope);
  ASSERT_TRUE(contexts) << contexts.error();
  ASSERT_EQ(contexts->size(), 3u);
  const auto& a = (*contexts)[0];
  EXPECT_EQ(a.path, "a.txt");
  EXPECT_EQ(a.group, "conflicted");
  ASSERT_EQ(a.sources.size(), 2u);
  const auto& one = a.sources[0];
  EXPECT_EQ(one.source_commit, source1);
  // Without a matching label, the first eight characters of the commit text are shown; a shorter
  // text such as "abc" is used whole, as checked further down.
  EXPECT_EQ(one.source_label, source1.substr(0, 8)) << "labels match the exact commit text";
  EXPECT_EQ(one.base_commit, base);
  // Both diffs start from the merge base, so each shows just its own side's change: line one for
  // the target, line three for the source.
  EXPECT_NE(one.target_diff.find("+ONE"), std::string::npos);
  EXPECT_NE(one.source_diff.find("+THREE"), std::string::npos);
  EXPECT_EQ(one.target_content, "ONE\ntwo\nthree\n");
  EXPECT_EQ(one.source_content, "one\ntwo\nTHREE\n");
  EXPECT_EQ(one.base_content, "one\ntwo\nthree\n");
  // The source keeps the text it was requested with, not the id it resolves to.
  EXPECT_EQ(a.sources[1].source_commit, "source2");
  EXPECT_EQ(a.sources[1].source_label, "Second");

  const auto& gone = (*contexts)[1].sources[0];
  EXPECT_EQ(gone.source_content, std::nullopt) << "deleted on the source side";
  EXPECT_NE(gone.source_diff.find("-bye"), std::string::npos);
  // The file exists only on the source side, so the base and the target have no content, which is
  // not the same as empty content.
  const auto& added = (*contexts)[2].sources[0];
  EXPECT_EQ(added.base_content, std::nullopt);
  EXPECT_EQ(added.target_content, std::nullopt);
  EXPECT_EQ(added.source_content, "new\n");
  EXPECT_EQ(source_label(std::nullopt, "abc"), "abc");

  // The scope itself is accepted, as `value()` relies on; the failure comes while gathering. For
  // unrelated histories `merge-base` exits with an error but prints nothing, so the message ends
  // right after "failed: ".
  auto orphaned = gather_file_contexts(check_review_scope(repo.path().string(), target, {orphan}, std::nullopt,
                                                          {{"a.txt", "g"}}).value());
  ASSERT_FALSE(orphaned);
  EXPECT_EQ(orphaned.error(), "git [\"merge-base\", \"" + target + "\", \"" + orphan + "\"] failed: ");
  // A bad path is already refused by the scope check, so no context is ever gathered for it.
  auto bad_path = check_review_scope(repo.path().string(), target, {source1}, std::nullopt, {{"../x", "g"}});
  ASSERT_FALSE(bad_path);
  EXPECT_TRUE(bad_path.error().starts_with("Invalid review file path `../x`"));
}

}  // namespace
