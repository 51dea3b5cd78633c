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

// A step's result as a commit of the previous result and the source. The identity and the signing
// are fixed: nobody sees the commit, and the user's settings (no identity, signing with a
// passphrase) must not stop the merge.
Result<std::string> record_step(const fs::path& cwd, const std::string& tree, const std::string& previous,
                                const std::string& source) {
  return trimmed(TRY(run_git(cwd, {"-c", "user.name=Quillbay", "-c", "user.email=quillbay@localhost", "commit-tree",
                                   "--no-gpg-sign", tree, "-p", previous, "-p", source, "-m", "Merge step"})));
}

// Where the paths the steps before left conflicted are after this step. A path git lists again
// stays; one that is no file any more went where git lists a path whose "ours" stage is what it
// held (a folder took its place), or where this step moved it without a conflict (the source
// renamed it); one this step deleted without a conflict stays conflicted where it was.
Result<std::set<std::string>> follow_conflicts(const fs::path& cwd, const HeldConflicts& before,
                                               const std::string& before_tree, const CommitMerge& step) {
  std::set<std::string> after;
  for (const auto& [path, stages] : step.unmerged) after.insert(path);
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
      if (held && stages[1] == held) after.insert(elsewhere), listed = true;
    }
    if (listed) continue;
    if (!moves) moves = TRY(changes_between(cwd, before_tree, step.tree));
    const auto moved = moves->renamed_to.find(path);
    after.insert(moved == moves->renamed_to.end() ? path : moved->second);
  }
  return after;
}

}  // namespace

Result<std::vector<MergeSource>> independent_sources(const fs::path& cwd, const std::string& target_commit,
                                                    const std::vector<MergeSource>& sources) {
  GitArgs args{"merge-base", "--independent", std::string(kEndOfOptions), target_commit};
  for (const auto& source : sources) args.push_back(source.commit);
  const std::string out = TRY(run_git(cwd, args));
  std::set<std::string> independent;
  for (std::string_view line : split_all(out, '\n'))
    if (!line.empty()) independent.emplace(trimmed(line));
  independent.erase(target_commit);
  std::vector<MergeSource> kept;
  for (const auto& source : sources)
    if (independent.erase(source.commit)) kept.push_back(source);
  return kept;
}

Result<SequentialMerge> merge_in_sequence(const fs::path& cwd, const std::string& target_commit,
                                          std::vector<MergeSource> sources) {
  std::ranges::sort(sources, {}, &MergeSource::name);
  std::vector<std::string> step_commits{target_commit};  // what each step merged into
  std::string tree;
  HeldConflicts conflicts;
  for (size_t i = 0; i < sources.size(); ++i) {
    const CommitMerge step = TRY(merge_commits(cwd, step_commits.back(), sources[i].commit));
    std::set<std::string> conflicted;
    if (conflicts.empty()) {
      for (const auto& [path, stages] : step.unmerged) conflicted.insert(path);
    } else {
      conflicted = TRY(follow_conflicts(cwd, conflicts, tree, step));
    }
    // What the next step merges into holds the "ours" version of every path git could not merge.
    std::map<std::string, std::optional<TreeEntry>> ours;
    for (const auto& [path, stages] : step.unmerged)
      if (stages[1]) ours.emplace(path, stages[1]);
    tree = TRY(edit_tree(cwd, step.tree, ours));
    conflicts.clear();
    if (!conflicted.empty()) {
      const PathsInTree held = TRY(look_up_paths(cwd, tree, conflicted));
      for (const auto& path : conflicted) {
        const auto file = held.files.find(path);
        conflicts.emplace(path, file == held.files.end() ? std::nullopt : std::optional<TreeEntry>(file->second));
      }
    }
    if (i + 1 < sources.size())
      step_commits.push_back(TRY(record_step(cwd, tree, step_commits.back(), sources[i].commit)));
  }
  std::set<std::string> commits(step_commits.begin(), step_commits.end());
  for (const auto& source : sources) commits.insert(source.commit);
  SequentialMerge merged{tree, {}};
  for (const auto& [path, held] : conflicts) merged.conflicted.push_back({path, moved_out_of_the_way(path, commits)});
  return merged;
}

}  // namespace git_workspace
