/*
 * Collects what a reviewer needs to compare each file on the target and on the source commits.
 * check_review_scope first validates the paths and turns the commit names into ids;
 * gather_file_contexts then takes that scope and reads diffs and contents from git, file by file
 * and source by source. Failing to resolve a commit or find a merge base ends the work, while a
 * diff that git cannot produce is left empty.
 */
#include "merge_review/file_context.h"

#include <map>
#include <utility>

#include "common/utf8.h"
#include "git/git_runner.h"
#include "merge_review/review_git.h"

namespace merge_review {

namespace {

// The file's unified diff (3 lines of context) between two commits, cut to the diff limit; empty
// when git cannot produce it.
std::string file_diff(const std::string& repo, const std::string& from, const std::string& to, const std::string& path) {
  // The separator keeps the path from being read as a revision, and the literal pathspec makes a
  // name such as "a*.txt" match only itself.
  auto diff = git_workspace::run_git(repo, {"diff", "--unified=3", from, to, std::string(git_workspace::kPathSeparator),
                                            git_workspace::literal_pathspec(path)});
  return truncate_text(diff ? std::move(*diff) : std::string(), kDiffLimit);
}

}  // namespace

Result<ReviewScope> check_review_scope(const std::string& repo_path, const std::string& target_commit,
                                       const std::vector<std::string>& source_commits,
                                       const std::optional<SourceLabels>& source_labels,
                                       const std::vector<MergeReviewFileInput>& files) {
  // All paths are checked before git is run for any commit.
  for (const MergeReviewFileInput& file : files) TRY(check_review_file_path(file.path));
  ReviewScope scope;
  scope.repo_path = repo_path;
  scope.target_id = TRY(resolve_commit(repo_path, target_commit));
  for (const std::string& source : source_commits) {
    std::string id = TRY(resolve_commit(repo_path, source));
    // Both forms are kept: the id goes to git, while the text as given is reported and looks up
    // the label.
    scope.sources.push_back(ScopedSource{source, std::move(id)});
  }
  scope.source_labels = source_labels;
  scope.files = files;
  return scope;
}

std::string source_label(const std::optional<SourceLabels>& labels, std::string_view source_commit) {
  // Labels are keyed by the commit text as the request gave it, so a label stored under "feature"
  // is not found by that branch's commit id.
  if (labels)
    if (auto it = labels->find(std::string(source_commit)); it != labels->end()) return it->second;
  return std::string(common::utf8::truncate_chars(source_commit, kDefaultLabelChars));
}

Result<std::vector<MergeReviewFileContext>> gather_file_contexts(const ReviewScope& scope) {
  const std::string& repo = scope.repo_path;
  const std::string& target = scope.target_id;
  // Kept parallel to scope.sources: bases[i] belongs to sources[i], so no source may be skipped
  // here.
  std::vector<std::string> bases;
  bases.reserve(scope.sources.size());
  for (const ScopedSource& source : scope.sources) {
    const std::string base = TRY(git_workspace::run_git(repo, {"merge-base", target, source.id}));
    // Git ends its output with a newline, which must go because the base is used both as a git
    // argument and as a map key.
    bases.emplace_back(common::utf8::trim(base));
  }

  std::vector<MergeReviewFileContext> contexts;
  contexts.reserve(scope.files.size());
  for (const MergeReviewFileInput& file : scope.files) {
    MergeReviewFileContext context{file.path, file.group, {}};
    context.sources.reserve(scope.sources.size());
    // What depends only on the target or on the base is read once per file: sources usually share
    // their base.
    const auto target_content = show_file_at_commit(repo, target, file.path, kContentLimit);
    // Made anew for each file, since its entries depend on the path. Three sources with two
    // distinct bases cost five diffs (two for the target, three for the sources) and six content
    // reads (one target, two bases, three sources).
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> by_base;  // target diff, base content
    for (size_t i = 0; i < scope.sources.size(); ++i) {
      const ScopedSource& source = scope.sources[i];
      const std::string& base = bases[i];
      // try_emplace adds an empty pair only for a base not seen yet for this file; otherwise it
      // returns the filled one and git is not asked again.
      auto [at_base, fresh] = by_base.try_emplace(base);
      if (fresh)
        at_base->second = {file_diff(repo, base, target, file.path),
                           show_file_at_commit(repo, base, file.path, kContentLimit)};
      MergeReviewSourceContext view;
      view.source_commit = source.text;
      view.source_label = source_label(scope.source_labels, source.text);
      view.base_commit = base;
      // Copied, not moved: a later source with the same base reads the pair again.
      view.target_diff = at_base->second.first;
      // Both diffs start at the base, so they show what either side changed since the two parted.
      view.source_diff = file_diff(repo, base, source.id, file.path);
      view.target_content = target_content;
      view.source_content = show_file_at_commit(repo, source.id, file.path, kContentLimit);
      view.base_content = at_base->second.second;
      context.sources.push_back(std::move(view));
    }
    contexts.push_back(std::move(context));
  }
  return contexts;
}

}  // namespace merge_review
