/*
 * Runs git for a review and hands back text or a commit id. File content passes the zero-byte test
 * before it is decoded and cut, since lossy decoding would turn binary data into plausible text. A
 * failed read yields an empty optional without a reason, while resolving a revision and checking a
 * path yield an error that carries one.
 */
#include "merge_review/review_git.h"

#include "common/utf8.h"
#include "git/git_runner.h"
#include "git/resolution_path.h"

namespace merge_review {

std::string truncate_text(std::string text, size_t limit) {
  // A text has at most as many characters as bytes: one of at most limit bytes needs no count.
  if (text.size() <= limit || common::utf8::char_count(text) <= limit) return text;
  std::string cut(common::utf8::truncate_chars(text, limit));
  cut += kTruncationMarker;
  return cut;
}

std::optional<std::string> show_file_at_commit(const std::filesystem::path& repo, std::string_view commit,
                                               std::string_view path, size_t limit) {
  std::string object = std::string(commit) + ":" + std::string(path);
  auto outcome = git_workspace::run_git_with_status(repo, {"show", std::move(object)});
  if (!outcome || !outcome->success()) return std::nullopt;
  if (outcome->stdout_bytes.find('\0') != std::string::npos) return std::nullopt;
  return truncate_text(common::utf8::decode_lossy(outcome->stdout_bytes), limit);
}

Result<std::string> resolve_commit(const std::filesystem::path& repo, std::string_view revision) {
  TRY(git_workspace::refuse_option_revision(revision));
  // The ^{commit} suffix peels an annotated tag to its commit and makes the id of a tree or blob
  // fail here.
  std::string id = TRY(git_workspace::run_git(repo, {"rev-parse", "--verify", std::string(revision) + "^{commit}"}));
  return std::string(common::utf8::trim(id));
}

Status check_review_file_path(std::string_view path) {
  Status form = git_workspace::check_resolution_path_form(path);
  if (form) return {};
  // The check's own reason, after its "Invalid resolution path `{path}`: " lead.
  const std::string& text = form.error();
  // The search starts just past the quoted path, so a path that itself contains the separator does
  // not end the lead early: for "x`: y" it begins at the closing backtick.
  const size_t reason = text.find("`: ", text.find('`') + 1 + path.size());
  return fail("Invalid review file path `" + std::string(path) + "`: " +
              (reason == std::string::npos ? text : text.substr(reason + 3)));
}

}  // namespace merge_review
