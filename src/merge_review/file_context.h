// The per-file context a runner receives: for every requested file and every source commit, the
// merge base, the two unified diffs from the base (to the target, to the source) and the file's text
// at the target, the source and the base, each bounded. The same gathering serves a review and a
// synthesis.
//
// The request's revisions and paths are outside input: check_review_scope resolves every revision
// to its full commit id and checks every file path before git sees any of them; the gathering runs
// git with those ids, and with the paths after "--" as literal pathspecs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "merge_review/records.h"

namespace merge_review {

inline constexpr size_t kDiffLimit = 12'000;
inline constexpr size_t kContentLimit = 16'000;
inline constexpr size_t kDefaultLabelChars = 8;

struct ScopedSource {
  std::string text;  // as the request gave it: it names the source in the payload and the labels
  std::string id;    // the full commit id git resolved it to
};

// What a review or synthesis works on, checked.
struct ReviewScope {
  std::string repo_path;
  std::string target_id;
  std::vector<ScopedSource> sources;
  std::optional<SourceLabels> source_labels;
  std::vector<MergeReviewFileInput> files;
};

// Checks every file path (check_review_file_path), then resolves the target and each source in
// order (resolve_commit); the first failure is the result.
Result<ReviewScope> check_review_scope(const std::string& repo_path, const std::string& target_commit,
                                       const std::vector<std::string>& source_commits,
                                       const std::optional<SourceLabels>& source_labels,
                                       const std::vector<MergeReviewFileInput>& files);

// The label under the source's exact text, else its first 8 characters (all of a shorter text).
std::string source_label(const std::optional<SourceLabels>& labels, std::string_view source_commit);

// One context per file in request order, each with one source context per source in request
// order. The merge base of the target and a source is computed once per source; a source that
// shares no history with the target fails the gathering with git's text ("git [\"merge-base\",
// ...] failed: "). A diff git cannot produce is empty; a content it cannot show is none.
Result<std::vector<MergeReviewFileContext>> gather_file_contexts(const ReviewScope& scope);

}  // namespace merge_review
