/*
 * Runs git to list, resolve, snapshot and move refs, and turns its text output into the workspace
 * types. Listings pass through split_ref_lines, whose rows are views into git's output, so the
 * parsers copy the fields into strings before that output goes. Creating, moving and updating a
 * ref meet in update_ref, with or without an expected old value; deletion builds its own command.
 * No state is kept between calls, so a ref read by one call may have moved before the next.
 */
#include "git/refs.h"

#include "common/utf8.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "process/child_process.h"

namespace git_workspace {

namespace {

// The order here is the order of the indexes in parse_local_ref_lines, which asks for exactly four
// fields; change both together. A ref name cannot hold a TAB, so a TAB separates the fields
// without ambiguity.
constexpr std::string_view kLocalRefFormat =
    "--format=%(refname)\t%(refname:short)\t%(objectname)\t%(committerdate:iso-strict)";
// strip=3 drops the three leading components, so "refs/quillbay/pointers/a/b" is listed with the
// name "a/b". A prefix of another depth would need another number.
constexpr std::string_view kPointerFormat = "--format=%(refname)\t%(refname:strip=3)\t%(objectname)";

// "update-ref --end-of-options ref new [old]": the values from outside are refused when they look
// like options and, behind --end-of-options, can never become "-d" or "--stdin".
Status update_ref(const std::filesystem::path& repo_path, std::string_view ref, std::string_view new_value,
                  std::optional<std::string_view> old_value = std::nullopt) {
  TRY(refuse_option_revision(ref));
  TRY(refuse_option_revision(new_value));
  GitArgs args{"update-ref", std::string(kEndOfOptions), std::string(ref), std::string(new_value)};
  // git compares the ref's current value only when this third value is present; leaving it out
  // makes the write unconditional.
  if (old_value) {
    TRY(refuse_option_revision(*old_value));
    args.emplace_back(*old_value);
  }
  TRY(run_git(repo_path, args));
  return {};
}

}  // namespace

std::vector<std::vector<std::string_view>> split_ref_lines(std::string_view output, size_t n) {
  // The fields borrow from output and must not outlive the buffer behind it.
  std::vector<std::vector<std::string_view>> rows;
  for (std::string_view line : split_lines(output)) {
    if (line.empty() || n == 0) continue;
    std::vector<std::string_view> fields;
    size_t start = 0;
    // With n = 3, "a\tb\tc\td" is cut at the first two TABs into "a", "b" and "c\td". "a\tb" runs
    // out of TABs with one field stored, and 1 + 1 is not 3, so the line is dropped below.
    while (fields.size() + 1 < n) {
      size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) break;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (fields.size() + 1 != n) continue;
    fields.push_back(line.substr(start));
    rows.push_back(std::move(fields));
  }
  return rows;
}

std::vector<GitLocalRefInfo> parse_local_ref_lines(std::string_view output) {
  std::vector<GitLocalRefInfo> refs;
  for (const auto& f : split_ref_lines(output, 4)) {
    GitLocalRefInfo info{std::string(f[0]), std::string(f[1]), std::string(f[2]), std::nullopt};
    // git prints no committer date for a ref whose object is not a commit.
    if (!f[3].empty()) info.committed_at = std::string(f[3]);
    refs.push_back(std::move(info));
  }
  return refs;
}

std::vector<BranchPointerInfo> parse_branch_pointer_lines(std::string_view output) {
  std::vector<BranchPointerInfo> pointers;
  for (const auto& f : split_ref_lines(output, 3))
    pointers.push_back({.name = std::string(f[1]), .commit_sha = std::string(f[2]), .git_ref = std::string(f[0])});
  return pointers;
}

std::string_view ref_kind(std::string_view full_ref_name) {
  // The prefixes end in "/", so "refs/headsman/x" is a "ref" and not a "branch".
  if (full_ref_name.starts_with(kBranchRefPrefix)) return "branch";
  if (full_ref_name.starts_with(kPointerRefPrefix)) return "pointer";
  return "ref";
}

Result<std::vector<GitLocalRefInfo>> list_local_refs(const std::filesystem::path& repo_path) {
  // The last pattern is kPointerRefPrefix written out without its slash; a change of the prefix
  // has to be made here too.
  std::string out = TRY(run_git(repo_path, {"for-each-ref", "--sort=-committerdate", std::string(kLocalRefFormat),
                                            "refs/heads", "refs/quillbay/pointers"}));
  return parse_local_ref_lines(out);
}

Result<std::string> resolve_ref_tip(const std::filesystem::path& repo_path, std::string_view git_ref) {
  // rev-parse of git 2.39 has no --end-of-options: the refusal alone keeps the ref a revision.
  TRY(refuse_option_revision(git_ref));
  // The suffix peels an annotated tag to its commit, where the bare name would give the id of the
  // tag object. It also makes a name that leads to no commit fail.
  std::string out = TRY(run_git(repo_path, {"rev-parse", std::string(git_ref) + "^{commit}"}));
  return trimmed(out);
}

Result<std::optional<std::string>> resolve_ref_tip_quiet(const std::filesystem::path& repo_path,
                                                         std::string_view git_ref) {
  // Trimming comes before the refusal, so " -x" is judged as "-x" and cannot hide its dash behind
  // a space.
  std::string name = trimmed(git_ref);
  TRY(refuse_option_revision(name));
  GitOutcome outcome = TRY(run_git_with_status(repo_path, {"rev-parse", "--verify", "--quiet", name + "^{commit}"}));
  // An unsuccessful exit is the ordinary answer for a ref that does not resolve, so it becomes an
  // empty optional and not an error.
  if (!outcome.success()) return std::optional<std::string>();
  std::string id = trimmed(common::utf8::decode_lossy(outcome.stdout_bytes));
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(id));
}

Result<std::optional<std::string>> resolve_current_branch_ref_sync(const std::filesystem::path& repo_path) {
  // The full name, not "--short": a short name is ambiguous (a tag "main" beside the branch "main"
  // makes git shorten refs/heads/main to "heads/main").
  GitOutcome outcome = TRY(run_git_with_status(repo_path, {"symbolic-ref", "--quiet", "HEAD"}));
  // With a detached HEAD symbolic-ref exits unsuccessfully and, being quiet, prints nothing. Other
  // unsuccessful exits also read as no branch here.
  if (!outcome.success()) return std::optional<std::string>();
  std::string ref = trimmed(common::utf8::decode_lossy(outcome.stdout_bytes));
  if (ref.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(ref));
}

Result<GitRefSnapshot> snapshot_git_refs(const std::filesystem::path& repo_path,
                                         const std::vector<std::string>& git_refs) {
  // Counts the raw entries, blank ones and duplicates included, before any git process starts.
  if (git_refs.size() > kMaxSnapshotRefs)
    return fail("snapshot_git_refs reads at most " + std::to_string(kMaxSnapshotRefs) + " refs per request; " +
                std::to_string(git_refs.size()) + " were requested");
  GitRefSnapshot snapshot;
  // The branch is read by an earlier process than the tips, so a checkout between the two can
  // leave current_branch_ref and head_sha from different moments.
  snapshot.current_branch_ref = TRY(resolve_current_branch_ref_sync(repo_path));

  // HEAD and every requested ref in one git process: cat-file reads one name per line and answers
  // one line each, the commit id or the name followed by "missing". A name that cannot travel as
  // one line, or that git would read as an option elsewhere, is answered here and not sent.
  std::string input = "HEAD^{commit}\n";
  std::vector<size_t> sent;  // indexes into snapshot.refs of the names sent after HEAD
  for (const std::string& requested : git_refs) {
    std::string name = trimmed(requested);
    if (name.empty()) continue;
    GitRefTipInfo tip{.git_ref = name, .commit_sha = std::nullopt, .error = std::nullopt};
    if (Status refused = refuse_option_revision(name); !refused) {
      tip.error = refused.error();
    } else if (name.find('\0') != std::string::npos) {
      tip.error = git_failure_text({"cat-file", "--batch-check"}, std::string(child_process::kNulByteMessage));
    } else if (name.find('\n') == std::string::npos) {
      // A line break inside a name would put two lines into the input and shift every later answer
      // by one. Such a name matches no case here and is stored with neither commit nor error.
      input += name + "^{commit}\n";
      // Taken before the push_back below, so the size is the index this tip is about to get.
      sent.push_back(snapshot.refs.size());
    }
    snapshot.refs.push_back(std::move(tip));
  }
  GitRunOptions options;
  options.input = std::move(input);
  std::string out = TRY(run_git(repo_path, {"cat-file", "--batch-check=%(objectname)"}, options));
  std::vector<std::string_view> answers = split_lines(out);
  auto commit_of = [&](size_t line) -> std::optional<std::string> {
    // A "missing" answer is not an object id and gives nothing, as does a line that git did not
    // print.
    if (line >= answers.size() || !is_object_id(answers[line])) return std::nullopt;
    return std::string(answers[line]);
  };
  snapshot.head_sha = commit_of(0);
  // Answer 0 belongs to HEAD, hence i + 1. For the requests "main", "", "-x", "dev" the blank is
  // skipped, refs holds main, -x and dev, and sent is {0, 2}; answer 2 therefore goes to refs[2],
  // which is dev.
  for (size_t i = 0; i < sent.size(); ++i) snapshot.refs[sent[i]].commit_sha = commit_of(i + 1);
  return snapshot;
}

Result<std::vector<BranchPointerInfo>> list_branch_pointers(const std::filesystem::path& repo_path) {
  std::string out = TRY(run_git(repo_path, {"for-each-ref", std::string(kPointerRefPrefix), std::string(kPointerFormat)}));
  return parse_branch_pointer_lines(out);
}

// The order of the steps shows in the result: " /my topic/ " becomes "/my topic/", then "my
// topic", then "my-topic". A space that only the slash removal brings to the edge is not trimmed
// but replaced, so "/ a" gives "-a".
std::string normalize_pointer_name(std::string_view name) {
  std::string_view view = common::utf8::trim(name);
  while (view.starts_with('/')) view.remove_prefix(1);
  while (view.ends_with('/')) view.remove_suffix(1);
  std::string out(view);
  for (char& c : out)
    if (c == ' ') c = '-';
  return out;
}

// The fixed prefix keeps the result from beginning with "-", whatever the name.
std::string pointer_ref(std::string_view name) { return std::string(kPointerRefPrefix) + normalize_pointer_name(name); }

Result<std::string> create_branch_pointer(const std::filesystem::path& repo_path, std::string_view pointer_name,
                                          std::string_view commit_sha) {
  std::string ref = pointer_ref(pointer_name);
  TRY(update_ref(repo_path, ref, commit_sha));
  // The caller needs this answer because normalising may have changed the name it passed.
  return ref;
}

Status move_branch_pointer(const std::filesystem::path& repo_path, std::string_view pointer_name,
                           std::string_view new_commit_sha) {
  return update_ref(repo_path, pointer_ref(pointer_name), new_commit_sha);
}

Status delete_branch_pointer(const std::filesystem::path& repo_path, std::string_view pointer_name) {
  // No old value is given, so the pointer goes whatever commit it marks. "-d" has to stand before
  // the end-of-options mark, or git would take it for a ref.
  TRY(run_git(repo_path, {"update-ref", "-d", std::string(kEndOfOptions), pointer_ref(pointer_name)}));
  return {};
}

Status update_git_ref(const std::filesystem::path& repo_path, std::string_view git_ref,
                      std::string_view new_commit_sha, std::optional<std::string_view> expected_current_sha) {
  // The ref is tested untrimmed, so a leading space is refused, as are HEAD, tags and
  // remote-tracking refs.
  if (!git_ref.starts_with(kBranchRefPrefix) && !git_ref.starts_with(kPointerRefPrefix))
    return fail("Only local branches and Quillbay pointers can be updated.");
  std::string expected = expected_current_sha ? trimmed(*expected_current_sha) : std::string();
  // A blank expectation counts as none. Passed on as an empty old value, it would tell git that
  // the ref must not exist yet.
  if (expected.empty()) return update_ref(repo_path, git_ref, new_commit_sha);
  return update_ref(repo_path, git_ref, new_commit_sha, expected);
}

}  // namespace git_workspace
