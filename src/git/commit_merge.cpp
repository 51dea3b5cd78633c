#include "git/commit_merge.h"

#include <span>

#include "git/git_runner.h"
#include "git/git_text.h"

namespace git_workspace {

std::optional<std::string> moved_out_of_the_way(const std::string& path, const std::set<std::string>& labels) {
  const size_t name = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  const size_t tilde = path.rfind('~');
  if (tilde == std::string::npos || tilde <= name) return std::nullopt;
  std::string_view label = std::string_view(path).substr(tilde + 1);
  if (const size_t underscore = label.find('_'); underscore != std::string_view::npos) {
    const std::string_view number = label.substr(underscore + 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    label = label.substr(0, underscore);
  }
  if (!labels.contains(std::string(label))) return std::nullopt;
  return path.substr(0, tilde);
}

Result<CommitMerge> merge_commits(const std::filesystem::path& cwd, std::string_view ours, std::string_view theirs) {
  const GitArgs args{"merge-tree", "--write-tree", "-z", "--no-messages", std::string(kEndOfOptions),
                     std::string(ours), std::string(theirs)};
  const GitOutcome outcome = TRY(run_git_with_status(cwd, args, {.untranslated_messages = true}));
  const std::vector<std::string_view> fields = split_all(outcome.stdout_bytes, '\0');
  // 0 is a clean merge and 1 one with conflicts; git also exits 1 on some errors, without a tree.
  // git 2.39 reports an object it cannot read only as an error line (read untranslated) and goes
  // on without it, so any error line fails the merge rather than let a source's files go missing.
  const int code = outcome.exit_code();
  const bool reported_error = outcome.stderr_bytes.starts_with("error: ") ||
                              outcome.stderr_bytes.find("\nerror: ") != std::string::npos;
  if ((code != 0 && code != 1) || reported_error || !is_object_id(fields.front()))
    return fail(git_outcome_failure_text(args, outcome));
  CommitMerge merge{std::string(fields.front()), {}};
  // "<mode> <object> <stage>\t<path>" for each stage of each unmerged path.
  for (std::string_view entry : std::span(fields).subspan(1)) {
    if (entry.empty()) continue;
    const size_t tab = entry.find('\t');
    const auto words = split_words(entry.substr(0, tab == std::string_view::npos ? 0 : tab));
    const auto stage = words.size() == 3 ? parse_u64(words[2]) : std::nullopt;
    if (tab == std::string_view::npos || !stage || *stage < 1 || *stage > 3)
      return fail(git_failure_text(args, "unexpected output line: " + std::string(entry)));
    merge.unmerged[std::string(entry.substr(tab + 1))][*stage - 1] = TreeEntry{std::string(words[0]), std::string(words[1])};
  }
  return merge;
}

}  // namespace git_workspace
