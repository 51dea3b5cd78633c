#include "git/sequential_merge.h"

#include <algorithm>
#include <map>
#include <span>

#include "git/git_runner.h"
#include "git/git_text.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

struct MergeSource {
  std::string commit;
  std::string name;
  auto operator<=>(const MergeSource&) const = default;
};

// One path's unmerged index entries, each "<mode> <object> <stage>\t<path>" as git lists them.
using StageEntries = std::vector<std::string>;

struct MergeStep {
  std::string tree;
  std::map<std::string, StageEntries> unmerged;  // by path, in git's (byte) order
};

// The commit ids of HEAD and then of each source, in one call.
Result<std::vector<std::string>> commit_ids(const fs::path& worktree, const std::vector<std::string>& sources) {
  // rev-parse takes no "--end-of-options" in git 2.39; the names were refused as options, and the
  // closing "--" keeps any of them from being read as a file name.
  GitArgs args{"rev-parse", "HEAD"};
  for (const auto& name : sources) args.push_back(name + "^{commit}");
  args.emplace_back(kPathSeparator);
  const std::string out = TRY(run_git(worktree, args));
  std::vector<std::string> ids;
  for (std::string_view line : split_all(out, '\n')) {
    if (ids.size() == sources.size() + 1) break;
    if (!is_object_id(line)) return fail(git_failure_text(args, "unexpected output: " + trimmed(out)));
    ids.emplace_back(line);
  }
  if (ids.size() != sources.size() + 1) return fail(git_failure_text(args, "unexpected output: " + trimmed(out)));
  return ids;
}

// Each source with its commit id, in commit id order, each commit once (under its least name, so
// that even the conflict labels do not depend on the order given).
std::vector<MergeSource> in_commit_order(const std::vector<std::string>& sources,
                                         std::span<const std::string> source_commits) {
  std::vector<MergeSource> order;
  for (size_t i = 0; i < sources.size(); ++i) order.push_back({source_commits[i], sources[i]});
  std::ranges::sort(order);
  auto [first, last] = std::ranges::unique(order, {}, &MergeSource::commit);
  order.erase(first, last);
  return order;
}

// Merges the source into the worktree's HEAD without touching the worktree: the merged tree (with
// conflict markers in it) and the stages of the paths left unmerged.
Result<MergeStep> merge_into_head(const fs::path& worktree, const std::string& source) {
  const GitArgs args{"merge-tree", "--write-tree", "-z", "--no-messages", std::string(kEndOfOptions), "HEAD", source};
  const GitOutcome outcome = TRY(run_git_with_status(worktree, args));
  const std::vector<std::string_view> fields = split_all(outcome.stdout_bytes, '\0');
  // 0 is a clean merge and 1 one with conflicts; git also exits 1 on some errors, without a tree.
  const int code = outcome.exit_code();
  if ((code != 0 && code != 1) || !is_object_id(fields.front())) return fail(git_outcome_failure_text(args, outcome));
  MergeStep step{std::string(fields.front()), {}};
  for (std::string_view entry : std::span(fields).subspan(1)) {
    if (entry.empty()) continue;
    size_t tab = entry.find('\t');
    if (tab == std::string_view::npos)
      return fail(git_failure_text(args, "unexpected output line: " + std::string(entry)));
    step.unmerged[std::string(entry.substr(tab + 1))].emplace_back(entry);
  }
  return step;
}

// Records a step's result as a scratch commit of HEAD and the source, and moves the branch there.
// The identity and the signing are fixed, since nobody sees the commit and the user's settings
// (no identity, signing with a passphrase) must not stop the merge.
Status advance_head(const fs::path& worktree, const std::string& tree, const std::string& source_commit) {
  std::string commit = trimmed(TRY(run_git(worktree, {"-c", "user.name=Quillbay", "-c", "user.email=quillbay@localhost",
                                                      "commit-tree", "--no-gpg-sign", tree, "-p", "HEAD", "-p",
                                                      source_commit, "-m", "Merge step"})));
  TRY(run_git(worktree, {"update-ref", "-m", "merge step", "HEAD", commit}));
  return {};
}

// update-index input (-z) that replaces each path's entries by its unmerged stages.
std::string stage_input(const std::map<std::string, StageEntries>& unmerged, size_t id_length) {
  const std::string removal = "0 " + std::string(id_length, '0') + "\t";
  std::string input;
  for (const auto& [path, entries] : unmerged) {
    input += removal + path + '\0';
    for (const auto& entry : entries) (input += entry) += '\0';
  }
  return input;
}

}  // namespace

Result<bool> stage_sequential_merge(const fs::path& worktree, const std::vector<std::string>& sources) {
  for (const auto& source : sources) TRY(refuse_option_revision(source));
  // git's own merge with the strategy that takes nothing records the sources as MERGE_HEAD (so a
  // commit in the worktree has them all as parents), and its refusals are the answer.
  GitArgs record{"merge", "--no-commit", "--no-ff", "--strategy=ours", std::string(kEndOfOptions)};
  record.insert(record.end(), sources.begin(), sources.end());
  GitOutcome recorded = TRY(run_git_with_status(worktree, record));
  if (!recorded.success()) return fail(git_outcome_failure_text(record, recorded));

  const std::vector<std::string> ids = TRY(commit_ids(worktree, sources));
  const std::string& start = ids.front();
  const std::vector<MergeSource> order = in_commit_order(sources, std::span(ids).subspan(1));
  std::map<std::string, StageEntries> unmerged;
  std::string tree;
  for (size_t i = 0; i < order.size(); ++i) {
    MergeStep step = TRY(merge_into_head(worktree, order[i].name));
    for (auto& [path, entries] : step.unmerged) unmerged[path] = std::move(entries);
    tree = std::move(step.tree);
    if (i + 1 < order.size()) TRY(advance_head(worktree, tree, order[i].commit));
  }
  if (order.size() > 1) TRY(run_git(worktree, {"update-ref", "-m", "merge steps done", "HEAD", start}));

  TRY(run_git(worktree, {"read-tree", "-u", "--reset", tree}));
  if (unmerged.empty()) return false;
  TRY(run_git(worktree, {"update-index", "-z", "--index-info"}, {.input = stage_input(unmerged, tree.size())}));
  return true;
}

}  // namespace git_workspace
