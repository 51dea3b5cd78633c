#include "git/merge_apply.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "common/quote.h"
#include "git/agent_worktree.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/merge_conflicts.h"
#include "git/sequential_merge.h"
#include "git/source_merges.h"
#include "git/repo_identity.h"
#include "git/resolution_path.h"
#include "git/worktree_layout.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders of file (the resolution path checks ran first, so no link is crossed).
Status create_parents(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("Failed to create " + quoted_path(file.parent_path()) + ": " + ec.message());
  return {};
}

// Writes bytes as a regular file. A symbolic link at the path is removed first and O_NOFOLLOW
// refuses one that appears meanwhile, so the write never lands outside the worktree.
std::error_code write_regular_file(const fs::path& file, std::string_view bytes) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(file, ec)) && !fs::remove(file, ec)) return ec;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::system_category()};
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = {errno, std::system_category()};
      ::close(fd);
      return ec;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return {errno, std::system_category()};
  return {};
}

Status stage_path(const fs::path& worktree, std::string_view path) {
  TRY(run_git(worktree, {"add", std::string(kPathSeparator), literal_pathspec(path)}));
  return {};
}

// The unmerged paths of the worktree's index, in git's order, each once.
Result<std::vector<std::string>> unmerged_paths(const fs::path& worktree) {
  std::string out = TRY(run_git(worktree, {"diff", "--name-only", "-z", "--diff-filter=U"}));
  std::vector<std::string> paths;
  std::set<std::string_view> seen;
  for (std::string_view path : split_all(out, '\0'))
    if (!path.empty() && seen.insert(path).second) paths.emplace_back(path);
  return paths;
}

// Throws away what an earlier call for the node left. Only the worktree git made for this path is
// handed to `git worktree remove`; anything else in the node's place (a link above all: git would
// resolve it and could remove whatever worktree it points at) is removed itself, never followed.
void discard_previous_worktree(const fs::path& repo, const fs::path& root, const fs::path& dir) {
  auto place = check_worktree_place(repo, root, dir);
  if (place && place->place == WorktreePlace::absent) return;
  if (place && place->place == WorktreePlace::owned)
    (void)run_git_with_status(repo, {"worktree", "remove", dir.string(), "--force"});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Every successful end: the worktree goes, and its branch's head is kept under the node's ref.
Status retire_merge_worktree(const fs::path& repo, const fs::path& dir, const std::string& branch,
                             std::string_view node_id) {
  TRY(run_git(repo, {"worktree", "remove", dir.string(), "--force"}));
  TRY(archive_and_delete_node_head(repo, branch, node_id));
  return {};
}

// The commits the call works with, each looked up once, before anything is touched: every step,
// MERGE_HEAD and every parent uses these ids, so a branch that moves meanwhile changes nothing.
struct MergeCommits {
  std::string target;
  std::string target_tree;
  std::vector<std::string> sources;  // in the order given
};

Result<MergeCommits> resolve_commits(const fs::path& repo, const MergeApplyRequest& request) {
  // rev-parse takes no "--end-of-options" in git 2.39; the names were refused as options, and the
  // closing "--" keeps any of them from being read as a file name.
  GitArgs args{"rev-parse", request.target_branch + "^{commit}", request.target_branch + "^{tree}"};
  for (const auto& name : request.source_branches) args.push_back(name + "^{commit}");
  args.emplace_back(kPathSeparator);
  const std::string out = TRY(run_git(repo, args));
  std::vector<std::string> ids;
  for (std::string_view line : split_all(out, '\n'))
    if (is_object_id(line)) ids.emplace_back(line);
  if (ids.size() != request.source_branches.size() + 2)
    return fail(git_failure_text(args, "unexpected output: " + trimmed(out)));
  return MergeCommits{ids[0], ids[1], std::vector<std::string>(ids.begin() + 2, ids.end())};
}

// The commit git's merge in the worktree is merging (MERGE_HEAD's one line), if any.
Result<std::optional<std::string>> merging_commit(const fs::path& dir) {
  GitOutcome head = TRY(run_git_with_status(dir, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}));
  if (!head.success()) return std::optional<std::string>();
  return std::optional<std::string>(trimmed(head.stdout_bytes));
}

// git's own merge of one source in the worktree, left unfinished: the index, the files, their
// modes, the conflicts and MERGE_HEAD are git's. It is given the source's name, so that its markers
// and the names of files it moves aside read as in `git merge <name>`; when the name no longer
// means the commit looked up at the start (a branch that moved, a name that reads otherwise in the
// worktree), that merge is undone and the commit is merged by its id. Answers whether git left
// conflicts; fails with git's words when git refuses the merge.
Result<bool> merge_one_source(const fs::path& dir, const MergeSource& source) {
  GitOutcome merged;
  for (const std::string& revision : {source.name, source.commit}) {
    GitArgs args{"merge", "--no-commit", "--no-ff", std::string(kEndOfOptions), revision};
    merged = TRY(run_git_with_status(dir, args));
    const auto merging = TRY(merging_commit(dir));
    if (merging == source.commit) return !merged.success();
    if (merging) TRY(run_git(dir, {"merge", "--abort"}));
    if (revision == source.commit && !merged.success()) return fail(git_outcome_failure_text(args, merged));
  }
  return false;  // git found nothing to merge
}

// Leaves the merge of several sources in the worktree as git leaves an unfinished merge:
// MERGE_HEAD naming the sources, the merged files, and the unmerged paths' stages in the index.
Status stage_merge(const fs::path& dir, const std::vector<MergeSource>& sources, const MergeState& state) {
  // git's own merge with the strategy that takes nothing records the sources as MERGE_HEAD (so a
  // commit in the worktree has them all as parents).
  GitArgs record{"merge", "--no-commit", "--no-ff", "--strategy=ours", std::string(kEndOfOptions)};
  for (const auto& source : sources) record.push_back(source.commit);
  GitOutcome recorded = TRY(run_git_with_status(dir, record));
  if (!recorded.success()) return fail(git_outcome_failure_text(record, recorded));
  TRY(run_git(dir, {"read-tree", "-u", "--reset", state.tree}));
  if (state.unmerged.empty()) return {};
  const std::string removal = "0 " + std::string(state.tree.size(), '0') + "\t";
  std::string input;
  for (const auto& [path, stages] : state.unmerged) {
    (input += removal + path) += '\0';
    for (size_t stage = 0; stage < stages.size(); ++stage) {
      if (!stages[stage]) continue;
      input += stages[stage]->mode + " " + stages[stage]->oid + " " + std::to_string(stage + 1) + "\t" + path;
      input += '\0';
    }
  }
  TRY(run_git(dir, {"update-index", "-z", "--index-info"}, {.input = std::move(input)}));
  return {};
}

// Merges the sources into the target in the worktree, leaving git's unfinished merge there; answers
// whether paths were left unmerged. The sources git's merge leaves out (those the target or another
// source contains, a commit given twice) are left out. One source is git's own merge of it; several
// are merged in turn (sequential_merge.h) and laid out as git lays out a merge (merge_conflicts.h).
Result<bool> merge_into_worktree(const fs::path& dir, const MergeApplyRequest& request, const MergeCommits& commits) {
  std::vector<MergeSource> given;
  for (size_t i = 0; i < commits.sources.size(); ++i) given.push_back({request.source_branches[i], commits.sources[i]});
  const std::vector<MergeSource> sources = TRY(independent_sources(dir, commits.target, given));
  if (sources.empty()) return false;
  if (sources.size() == 1) return merge_one_source(dir, sources.front());
  const std::vector<SourceMerge> own = TRY(merge_each_source(dir, sources));
  const SequentialMerge merged = TRY(merge_in_sequence(dir, commits.target, sources, own));
  const MergeState state = TRY(lay_out_conflicts(dir, commits.target, sources, own, merged));
  TRY(stage_merge(dir, sources, state));
  return !state.unmerged.empty();
}

// The tree the worktree's index holds (no path unmerged).
Result<std::string> index_tree(const fs::path& dir) { return trimmed(TRY(run_git(dir, {"write-tree"}))); }

GitMergeResult outcome(std::string status) {
  GitMergeResult result;
  result.status = std::move(status);
  return result;
}

GitMergeResult conflicts(std::vector<std::string> paths, const fs::path& dir) {
  GitMergeResult result = outcome("conflicts");
  result.conflicts = std::move(paths);
  result.merge_worktree_path = path_text(dir);
  return result;
}

GitMergeResult noop(std::string_view message) {
  GitMergeResult result = outcome("noop");
  result.message = std::string(message);
  return result;
}

GitMergeResult committed(std::string status, std::string sha) {
  GitMergeResult result = outcome(std::move(status));
  result.commit_sha = std::move(sha);
  return result;
}

// Checks everything that comes from the page before anything is touched.
Status check_request(const MergeApplyRequest& request) {
  if (request.source_branches.empty()) return fail("No source branches provided");
  TRY(check_path_component(request.node_id));
  TRY(refuse_option_revision(request.target_branch));
  for (const auto& source : request.source_branches) TRY(refuse_option_revision(source));
  if (request.conflict_resolutions) {
    for (const auto& entry : *request.conflict_resolutions) {
      TRY(check_resolution_path_form(entry.path));
      if (entry.source_commit) TRY(refuse_option_revision(*entry.source_commit));
    }
  }
  return {};
}

struct ResolutionContext {
  const fs::path& repo;
  const fs::path& worktree;
  const MergeApplyRequest& request;
  const MergeCommits& commits;
  const std::string& merge_base;

  // A source action's revision: one of the names the call was given reads as the commit the call
  // merged; any other is used as it is.
  std::string revision_for(const std::optional<std::string>& name) const {
    if (!name) return commits.sources.front();
    if (*name == request.target_branch) return commits.target;
    for (size_t i = 0; i < request.source_branches.size(); ++i)
      if (*name == request.source_branches[i]) return commits.sources[i];
    return *name;
  }
};

Status apply_resolution(const ResolutionContext& at, const ConflictResolution& entry) {
  switch (entry.action) {
    case ResolutionAction::Source: {
      const std::string revision = at.revision_for(entry.source_commit);
      TRY(resolution_file(at.worktree, entry.path));
      // checkout takes no "--end-of-options" in git 2.39; the revision was refused as an option.
      GitOutcome checkout = TRY(run_git_with_status(
          at.worktree, {"checkout", revision, std::string(kPathSeparator), literal_pathspec(entry.path)}));
      if (checkout.success()) return {};
      // Typically the revision lacks the path: the path then goes.
      return write_ref_file_or_remove(at.repo, at.worktree, revision, entry.path);
    }
    case ResolutionAction::Target:
      return write_ref_file_or_remove(at.repo, at.worktree, at.commits.target, entry.path);
    case ResolutionAction::Base:
      return write_ref_file_or_remove(at.repo, at.worktree, at.merge_base, entry.path);
    case ResolutionAction::Manual: {
      fs::path file = TRY(resolution_file(at.worktree, entry.path));
      TRY(create_parents(file));
      if (auto ec = write_regular_file(file, entry.content.value_or(std::string())))
        return fail("Failed to write resolution " + quoted_path(file) + ": " + ec.message());
      return stage_path(at.worktree, entry.path);
    }
  }
  return {};
}

}  // namespace

std::string merge_branch_name(std::string_view node_id) { return "quillbay/merge-" + std::string(node_id); }

Status write_ref_file_or_remove(const fs::path& repo, const fs::path& worktree, std::string_view revision,
                                std::string_view path) {
  fs::path file = TRY(resolution_file(worktree, path));
  TRY(refuse_option_revision(revision));
  const std::string object = std::string(revision) + ":" + std::string(path);
  auto exists = run_git_with_status(repo, {"cat-file", "-e", std::string(kEndOfOptions), object});
  if (exists && exists->success()) {
    std::string bytes = TRY(run_git_bytes(repo, {"show", std::string(kEndOfOptions), object}));
    TRY(create_parents(file));
    if (auto ec = write_regular_file(file, bytes))
      return fail("Failed to write " + quoted_path(file) + ": " + ec.message());
    return stage_path(worktree, path);
  }
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) {
    fs::remove(file, ec);
    if (ec) return fail("Failed to remove " + quoted_path(file) + ": " + ec.message());
  }
  // Also when no file was there: an unmerged entry of a path both sides deleted has none.
  (void)run_git_with_status(
      worktree, {"rm", "--cached", "--ignore-unmatch", "--quiet", std::string(kPathSeparator), literal_pathspec(path)});
  return {};
}

Result<GitMergeResult> git_merge_apply(const MergeApplyRequest& request) {
  TRY(check_request(request));
  const fs::path repo(request.repo_path);
  const MergeCommits commits = TRY(resolve_commits(repo, request));
  const fs::path root = TRY(merge_root());
  const fs::path dir = root / request.node_id;
  const std::string branch = merge_branch_name(request.node_id);
  const auto& resolutions = request.conflict_resolutions;

  discard_previous_worktree(repo, root, dir);
  TRY(run_git(repo, {"worktree", "add", "-B", branch, std::string(kEndOfOptions), dir.string(), commits.target}));
  const bool conflicted = TRY(merge_into_worktree(dir, request, commits));
  if (!resolutions) {
    if (conflicted) return conflicts(TRY(unmerged_paths(dir)), dir);
    if (TRY(index_tree(dir)) == commits.target_tree) {
      TRY(retire_merge_worktree(repo, dir, branch, request.node_id));
      return noop(kNothingToMergeMessage);
    }
    TRY(run_git(dir, {"commit", "-m", request.commit_message}));
    std::string sha = trimmed(TRY(run_git(dir, {"rev-parse", "HEAD"})));
    TRY(retire_merge_worktree(repo, dir, branch, request.node_id));
    return committed("clean", std::move(sha));
  }

  const std::string merge_base =
      trimmed(TRY(run_git(repo, {"merge-base", std::string(kEndOfOptions), commits.target, commits.sources.front()})));
  // Every entry is checked against the merged tree before the first one runs, and again (inside
  // each action) right before it writes, since an earlier entry may have changed the tree.
  for (const auto& entry : *resolutions) TRY(resolution_file(dir, entry.path));
  const ResolutionContext context{repo, dir, request, commits, merge_base};
  for (const auto& entry : *resolutions) TRY(apply_resolution(context, entry));

  // A path no entry resolved still holds the merge's conflict: nothing is committed.
  auto unresolved = TRY(unmerged_paths(dir));
  if (!unresolved.empty()) return conflicts(std::move(unresolved), dir);
  TRY(run_git(dir, {"add", "-A"}));
  const std::string tree = TRY(index_tree(dir));
  if (tree == commits.target_tree) {
    TRY(retire_merge_worktree(repo, dir, branch, request.node_id));
    return noop(kResolvedTreeUnchangedMessage);
  }
  GitArgs commit_tree{"commit-tree", tree, "-p", commits.target};
  for (const auto& source : commits.sources) {
    commit_tree.emplace_back("-p");
    commit_tree.push_back(source);
  }
  commit_tree.emplace_back("-m");
  commit_tree.push_back(request.commit_message);
  std::string sha = trimmed(TRY(run_git(repo, commit_tree)));
  TRY(run_git(repo, {"update-ref", std::string(kEndOfOptions), "refs/heads/" + branch, sha}));
  TRY(retire_merge_worktree(repo, dir, branch, request.node_id));
  return committed("resolved", std::move(sha));
}

}  // namespace git_workspace
