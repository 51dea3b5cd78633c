#include "git/source_merges.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "git/git_runner.h"
#include "git/git_text.h"

namespace git_workspace {
namespace {

namespace fs = std::filesystem;

// The source's name when it means the source's commit in cwd, else the commit id.
Result<std::string> source_label(const fs::path& cwd, const MergeSource& source) {
  // rev-parse takes no "--end-of-options" in git 2.39; the names were refused as options.
  const GitOutcome found = TRY(run_git_with_status(cwd, {"rev-parse", "-q", "--verify", source.name + "^{commit}"}));
  return found.success() && trimmed(found.stdout_bytes) == source.commit ? source.name : source.commit;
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

Result<std::vector<SourceMerge>> merge_each_source(const fs::path& cwd, const std::vector<MergeSource>& sources) {
  std::vector<SourceMerge> merges;
  for (const auto& source : sources) {
    std::string label = TRY(source_label(cwd, source));
    merges.push_back({label, TRY(merge_commits(cwd, "HEAD", label)), {}, {}});
  }
  // A name that no longer means its commit once the merges ran was moved meanwhile: that merge
  // runs again with the commit's id.
  for (size_t i = 0; i < sources.size(); ++i) {
    if (merges[i].label == sources[i].commit || TRY(source_label(cwd, sources[i])) == merges[i].label) continue;
    merges[i] = {sources[i].commit, TRY(merge_commits(cwd, "HEAD", sources[i].commit)), {}, {}};
  }
  for (auto& [label, merge, held_tree, changes] : merges) {
    std::map<std::string, std::optional<TreeEntry>> ours;
    for (const auto& [path, stages] : merge.unmerged)
      if (stages[1]) ours.emplace(path, stages[1]);
    held_tree = TRY(edit_tree(cwd, merge.tree, ours));
    changes = TRY(changes_between(cwd, "HEAD", held_tree));
  }
  return merges;
}

std::string moved_aside_label(std::string label) {
  std::ranges::replace(label, '/', '_');
  return label;
}

}  // namespace git_workspace
