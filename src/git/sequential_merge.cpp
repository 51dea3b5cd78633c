#include "git/sequential_merge.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "git/commit_merge.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/tree_objects.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

// The conflicted paths after a step, each with what the step's result holds there (none: no file).
using HeldConflicts = std::map<std::string, std::optional<TreeEntry>>;

// A commit of tree with the parents given, that nobody sees. The identity and the signing are
// fixed: the user's settings (no identity, signing with a passphrase) must not stop the merge.
Result<std::string> record_commit(const fs::path& cwd, const std::string& tree,
                                  const std::vector<std::string>& parents) {
  GitArgs args{"-c", "user.name=Quillbay", "-c", "user.email=quillbay@localhost", "commit-tree", "--no-gpg-sign", tree};
  for (const auto& parent : parents) args.insert(args.end(), {"-p", parent});
  args.insert(args.end(), {"-m", "Merge step"});
  return trimmed(TRY(run_git(cwd, args)));
}

// What tree holds at each of paths (none: no file).
Result<HeldConflicts> held_at(const fs::path& cwd, const std::string& tree, const std::set<std::string>& paths) {
  HeldConflicts held;
  if (paths.empty()) return held;
  const PathsInTree found = TRY(look_up_paths(cwd, tree, paths));
  for (const auto& path : paths) {
    const auto file = found.files.find(path);
    held.emplace(path, file == found.files.end() ? std::nullopt : std::optional<TreeEntry>(file->second));
  }
  return held;
}

// Where conflicted paths of one side of this step (side 1 "ours", 2 "theirs"; held in before_tree)
// are after it. A path git lists again stays; one that is no file any more went where git lists a
// path whose stage of that side is what it held (a folder took its place), or where this step moved
// it without a conflict (the other side renamed it); one this step deleted without a conflict
// stays conflicted where it was.
Result<std::set<std::string>> follow_conflicts(const fs::path& cwd, const HeldConflicts& before,
                                               const std::string& before_tree, size_t side, const CommitMerge& step) {
  std::set<std::string> after;
  if (before.empty()) return after;
  std::set<std::string> paths;
  for (const auto& [path, held] : before) paths.insert(path);
  const PathsInTree now = TRY(look_up_paths(cwd, step.tree, paths));
  std::optional<TreeChanges> moves;
  for (const auto& [path, held] : before) {
    if (step.unmerged.contains(path) || now.files.contains(path)) {
      after.insert(path);
      continue;
    }
    bool listed = false;
    for (const auto& [elsewhere, stages] : step.unmerged) {
      if (held && stages[side] == held) after.insert(elsewhere), listed = true;
    }
    if (listed) continue;
    if (!moves) moves = TRY(changes_between(cwd, before_tree, step.tree));
    const auto moved = moves->renamed_to.find(path);
    after.insert(moved == moves->renamed_to.end() ? path : moved->second);
  }
  return after;
}

}  // namespace

Result<SequentialMerge> merge_in_sequence(const fs::path& cwd, const std::string& target_commit,
                                          const std::vector<MergeSource>& sources,
                                          const std::vector<SourceMerge>& own) {
  std::vector<size_t> order(sources.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sources that rename none of the target's files come first: a file the steps before only
  // edited keeps its path, so git pairs it with a rename of a later source however much the steps
  // before changed it; a file renamed early would have to be paired again by content at every later
  // step, and a small file with several sources' edits falls under git's similarity threshold.
  std::ranges::sort(order, {}, [&](size_t i) {
    return std::pair(!own[i].changes.renamed_to.empty(), sources[i].name);
  });
  std::set<std::string> labels{"HEAD"};  // every side a step or a source's own merge names
  std::string previous = target_commit;
  std::string tree;
  HeldConflicts conflicts;
  for (size_t n = 0; n < order.size(); ++n) {
    const SourceMerge& alone = own[order[n]];
    labels.insert(moved_aside_label(alone.label));
    // The source's changes as its own merge made them on the target: renames are found against the
    // target, whatever the steps before changed.
    const std::string changes = TRY(record_commit(cwd, alone.held_tree, {target_commit}));
    labels.insert(changes);
    const CommitMerge step = TRY(merge_commits(cwd, previous, changes));
    std::set<std::string> conflicted;
    for (const auto& [path, stages] : step.unmerged) conflicted.insert(path);
    conflicted.merge(TRY(follow_conflicts(cwd, conflicts, tree, 1, step)));
    std::set<std::string> own_paths;
    for (const auto& [path, stages] : alone.merge.unmerged) own_paths.insert(path);
    const HeldConflicts own_conflicts = TRY(held_at(cwd, alone.held_tree, own_paths));
    conflicted.merge(TRY(follow_conflicts(cwd, own_conflicts, alone.held_tree, 2, step)));
    // What the next step merges into holds the "ours" version of every path git could not merge.
    std::map<std::string, std::optional<TreeEntry>> ours;
    for (const auto& [path, stages] : step.unmerged)
      if (stages[1]) ours.emplace(path, stages[1]);
    tree = TRY(edit_tree(cwd, step.tree, ours));
    conflicts = TRY(held_at(cwd, tree, conflicted));
    if (n + 1 < order.size()) {
      previous = TRY(record_commit(cwd, tree, {previous, changes}));
      labels.insert(previous);
    }
  }
  SequentialMerge merged{tree, {}};
  for (const auto& [path, held] : conflicts) merged.conflicted.push_back({path, moved_out_of_the_way(path, labels)});
  return merged;
}

}  // namespace git_workspace
