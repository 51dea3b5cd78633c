#include "git/commit_metadata.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "common/utf8.h"
#include "git/diff.h"
#include "git/git_runner.h"
#include "process/stop_gate.h"
#include "git/git_text.h"
#include "git/repo_identity.h"

namespace git_workspace {

namespace {

std::optional<std::string> non_empty(std::string_view field) {
  std::string text = trimmed(field);
  if (text.empty()) return std::nullopt;
  return text;
}

GitArgs show_args(const std::vector<std::string>& names) {
  GitArgs args{"show", "-s", std::string(kCommitLineFormat), std::string(kEndOfOptions)};
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

GitArgs first_parent_log_args(std::optional<uint64_t> limit) {
  GitArgs args{"log", "--first-parent", "--reverse", std::string(kCommitLineFormat)};
  if (limit && *limit > 0) args.push_back("--max-count=" + std::to_string(*limit));
  args.push_back(std::string(kEndOfOptions));
  return args;
}

void set_stats(GitCommitMetadata& commit, const NumstatTable& table) {
  uint64_t additions = 0, deletions = 0;
  for (const auto& [path, counts] : table) {
    additions += counts.first;
    deletions += counts.second;
  }
  commit.files_changed_count = table.size();
  commit.total_additions = additions;
  commit.total_deletions = deletions;
}

// Each commit's numstat against its first parent, keyed by id, from one `git show` of them all.
// Every commit's block opens with a NUL and its id (numstat quotes control characters in paths,
// so a NUL can only be that marker). git's failure when it fails.
Result<std::unordered_map<std::string, NumstatTable>> numstat_by_commit(
    const std::filesystem::path& repo_path, std::span<const GitCommitMetadata> commits) {
  GitArgs args{"show", "--numstat", "--format=%x00%H", "--first-parent", "--root", std::string(kEndOfOptions)};
  for (const auto& commit : commits) args.push_back(commit.sha);
  const std::string out = TRY(run_git(repo_path, args));
  std::unordered_map<std::string, NumstatTable> tables;
  std::string_view rest = out;
  while (!rest.empty()) {
    size_t start = rest.find('\0');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start + 1);
    size_t end = rest.find('\0');
    std::string_view block = rest.substr(0, end);
    size_t id_end = block.find('\n');
    std::string id(block.substr(0, id_end));
    std::string_view numstat = id_end == std::string_view::npos ? std::string_view() : block.substr(id_end + 1);
    tables[std::move(id)] = parse_numstat(numstat);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return tables;
}

// Ids per statistics call: a page's listing takes one call, and a very long range stays well inside
// the system's limit on the length of a command line.
constexpr size_t kStatsBatch = 2000;

// Statistics for the commits of one batch. When git fails on the batch (a commit whose objects
// cannot be read), the batch is halved until the failure is pinned to its commits, so one
// unreadable commit costs only its own statistics, at about two calls per halving. A git the
// application's stop refused or ended fails the whole call with the stop's text instead.
Status add_stats(const std::filesystem::path& repo_path, std::span<GitCommitMetadata> batch) {
  if (batch.empty()) return {};
  auto tables = numstat_by_commit(repo_path, batch);
  if (!tables) {
    if (stop_gate::ended_by_stop(tables.error())) return fail(tables.error());
    if (batch.size() == 1) return {};
    const size_t half = batch.size() / 2;
    TRY(add_stats(repo_path, batch.first(half)));
    return add_stats(repo_path, batch.subspan(half));
  }
  for (auto& commit : batch)
    if (auto it = tables->find(commit.sha); it != tables->end()) set_stats(commit, it->second);
  return {};
}

// The commits of base_id..tip_id along first parents, oldest first, with statistics.
Result<std::vector<GitCommitMetadata>> first_parent_range(const std::filesystem::path& repo_path,
                                                          const std::string& base_id, const std::string& tip_id,
                                                          std::optional<uint64_t> limit) {
  GitArgs args = first_parent_log_args(limit);
  args.push_back(base_id + ".." + tip_id);
  std::string out = TRY(run_git(repo_path, args));
  std::vector<GitCommitMetadata> commits = read_commit_lines(out);
  TRY(attach_commit_stats_many(repo_path, commits));
  return commits;
}

bool is_ancestor(const std::filesystem::path& repo_path, const std::string& ancestor, const std::string& descendant) {
  if (ancestor.starts_with('-') || descendant.starts_with('-')) return false;
  auto outcome = run_git_with_status(
      repo_path, {"merge-base", "--is-ancestor", std::string(kEndOfOptions), ancestor, descendant});
  return outcome && outcome->success();
}

}  // namespace

std::optional<GitCommitMetadata> parse_commit_metadata_line(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return std::nullopt;
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));

  GitCommitMetadata commit;
  commit.sha = trimmed(fields[0]);
  if (commit.sha.empty()) return std::nullopt;
  for (std::string_view parent : split_words(fields[1])) commit.parents.emplace_back(parent);
  commit.subject = trimmed(fields[2]);
  commit.author_name = non_empty(fields[3]);
  commit.author_email = non_empty(fields[4]);
  commit.authored_at = non_empty(fields[5]);
  return commit;
}

std::vector<GitCommitMetadata> read_commit_lines(std::string_view output) {
  std::vector<GitCommitMetadata> commits;
  for (std::string_view line : split_lines(output)) {
    if (common::utf8::trim(line).empty()) continue;
    if (auto commit = parse_commit_metadata_line(line)) commits.push_back(std::move(*commit));
  }
  return commits;
}

Status attach_commit_stats(const std::filesystem::path& repo_path, GitCommitMetadata& commit) {
  auto out = run_git(repo_path, {"show", "--numstat", "--format=", "--first-parent", "--root",
                                 std::string(kEndOfOptions), commit.sha});
  if (!out) return stop_gate::ended_by_stop(out.error()) ? fail(out.error()) : Status{};
  set_commit_stats_from_numstat(commit, *out);
  return {};
}

void set_commit_stats_from_numstat(GitCommitMetadata& commit, std::string_view numstat_output) {
  set_stats(commit, parse_numstat(numstat_output));
}

Result<GitCommitMetadata> read_commit_metadata_sync(const std::filesystem::path& repo_path, std::string_view commit) {
  std::string name = trimmed(commit);
  TRY(refuse_option_revision(name));
  // One git for the line and the statistics: the line first, then the numstat lines. Only when
  // that fails (a commit whose contents git cannot read, say) is the line read alone, and the
  // statistics stay absent.
  bool with_stats = true;
  auto out = run_git(repo_path, {"show", "--numstat", std::string(kCommitLineFormat), "--first-parent", "--root",
                                 std::string(kEndOfOptions), name});
  if (!out) {
    with_stats = false;
    out = TRY(run_git(repo_path, show_args({name})));
  }
  std::string_view line = first_line(*out);
  if (line.empty()) return fail("Commit metadata not found");
  auto parsed = parse_commit_metadata_line(line);
  if (!parsed) return fail("Failed to parse commit metadata");
  if (with_stats) set_commit_stats_from_numstat(*parsed, std::string_view(*out).substr(line.size()));
  return std::move(*parsed);
}

Result<std::vector<GitCommitMetadata>> read_commit_history(const std::filesystem::path& repo_path,
                                                           const std::vector<std::string>& tips, size_t limit) {
  if (limit == 0 || tips.empty()) return std::vector<GitCommitMetadata>{};
  std::string input;
  for (const auto& tip : tips) {
    TRY(refuse_option_revision(tip));
    // One revision a line: a name holding a line break would be two, so it goes to git as none.
    if (tip.find_first_of("\n\r") != std::string::npos) continue;
    input += tip;
    input += '\n';
  }
  // rev-list is plumbing: no log.* setting changes what it prints. With --stdin git reads the
  // revisions as revisions only (a line that begins with "-" is refused, not taken as an option).
  GitArgs args{"rev-list", "--no-commit-header", std::string(kCommitLineFormat), "--ignore-missing",
               "--max-count=" + std::to_string(limit), "--stdin"};
  std::string out = TRY(run_git(repo_path, args, {.input = std::move(input)}));
  return read_commit_lines(out);
}

Status attach_commit_stats_many(const std::filesystem::path& repo_path, std::span<GitCommitMetadata> commits) {
  for (size_t start = 0; start < commits.size(); start += kStatsBatch)
    TRY(add_stats(repo_path, commits.subspan(start, std::min(kStatsBatch, commits.size() - start))));
  return {};
}

Result<std::vector<GitCommitMetadata>> read_commit_metadata_many(const std::filesystem::path& repo_path,
                                                                 const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<GitCommitMetadata>{};
  for (const auto& id : ids) TRY(refuse_option_revision(id));
  std::string out = TRY(run_git(repo_path, show_args(ids)));
  return read_commit_lines(out);
}

Result<std::vector<GitCommitMetadata>> read_commit_metadata_range_sync(const std::filesystem::path& repo_path,
                                                                       std::string_view base, std::string_view tip) {
  std::string base_id = TRY(normalize_commit(repo_path, base));
  std::string tip_id = TRY(normalize_commit(repo_path, tip));
  if (base_id == tip_id) return std::vector<GitCommitMetadata>{};
  if (!is_ancestor(repo_path, base_id, tip_id)) return fail("Tip commit is not a descendant of the base commit.");
  return first_parent_range(repo_path, base_id, tip_id, std::nullopt);
}

bool commit_is_descendant(const std::filesystem::path& repo_path, std::string_view ancestor,
                          std::string_view descendant) {
  return is_ancestor(repo_path, trimmed(ancestor), trimmed(descendant));
}

Result<std::vector<GitCommitMetadata>> list_missing_commits(const std::filesystem::path& repo_path,
                                                            std::optional<std::string_view> from_commit,
                                                            std::string_view to_commit,
                                                            std::optional<uint64_t> limit) {
  std::string from = from_commit ? trimmed(*from_commit) : std::string();
  std::string to = trimmed(to_commit);
  bool limited = limit && *limit > 0;
  TRY(refuse_option_revision(from));
  TRY(refuse_option_revision(to));

  GitArgs args = first_parent_log_args(limit);
  if (!from.empty()) {
    std::string start = from;
    if (!is_ancestor(repo_path, from, to)) {
      std::string base = TRY(run_git(repo_path, {"merge-base", std::string(kEndOfOptions), from, to}));
      start = trimmed(base);
    }
    args.push_back(start + ".." + to);
  } else {
    args.push_back(to);
  }
  std::string out = TRY(run_git(repo_path, args));
  std::vector<GitCommitMetadata> commits = read_commit_lines(out);

  // A list cut short by the limit starts with the parent of its oldest commit, for context.
  if (limited && from.empty() && !commits.empty() && !commits.front().parents.empty()) {
    std::string parent = trimmed(commits.front().parents.front());
    bool listed = std::any_of(commits.begin(), commits.end(), [&](const auto& c) { return c.sha == parent; });
    if (!parent.empty() && !listed) {
      std::string shown = TRY(run_git(repo_path, show_args({parent})));
      if (auto record = parse_commit_metadata_line(first_line(shown)))
        commits.insert(commits.begin(), std::move(*record));
    }
  }
  TRY(attach_commit_stats_many(repo_path, commits));
  return commits;
}

Result<std::vector<GitCommitMetadata>> list_all_commits(const std::filesystem::path& repo_path,
                                                        std::optional<uint64_t> limit,
                                                        const std::vector<std::string>& exclusions,
                                                        std::optional<std::string_view> exclude_descendants_of) {
  // "--not" must stay an option, so the exclusions cannot sit behind --end-of-options; refusing
  // option-like names is what keeps them revisions.
  GitArgs args{"log", "--all", std::string(kCommitLineFormat)};
  std::vector<std::string> excluded;
  for (const auto& exclusion : exclusions) {
    std::string name = trimmed(exclusion);
    if (name.empty()) continue;
    TRY(refuse_option_revision(name));
    excluded.push_back(std::move(name));
  }
  if (!excluded.empty()) {
    args.push_back("--not");
    args.insert(args.end(), excluded.begin(), excluded.end());
  }
  args.push_back("-" + std::to_string(limit.value_or(100)));

  std::string descendants_of = exclude_descendants_of ? trimmed(*exclude_descendants_of) : std::string();
  TRY(refuse_option_revision(descendants_of));

  std::string out = TRY(run_git(repo_path, args));
  std::vector<GitCommitMetadata> commits = read_commit_lines(out);

  if (!descendants_of.empty()) {
    // A failed listing removes nothing.
    std::string listed = run_git(repo_path, {"rev-list", "--all", "--ancestry-path", std::string(kEndOfOptions),
                                             descendants_of + ".."})
                             .value_or(std::string());
    std::unordered_set<std::string> descendants;
    for (std::string_view line : split_lines(listed)) {
      std::string id = trimmed(line);
      if (!id.empty()) descendants.insert(std::move(id));
    }
    std::erase_if(commits, [&](const GitCommitMetadata& c) { return descendants.contains(c.sha); });
  }
  TRY(attach_commit_stats_many(repo_path, commits));
  return commits;
}

Result<std::vector<GitCommitMetadata>> list_addable_commit_range(const std::filesystem::path& repo_path,
                                                                 std::string_view base, std::string_view tip,
                                                                 std::optional<uint64_t> limit) {
  std::string base_id = TRY(normalize_commit(repo_path, base));
  std::string tip_id = TRY(normalize_commit(repo_path, tip));
  if (base_id == tip_id) return std::vector<GitCommitMetadata>{};
  if (!commit_is_descendant(repo_path, base_id, tip_id))
    return fail("Selected commit is not a descendant of this node's current code commit.");
  return first_parent_range(repo_path, base_id, tip_id, limit);
}

}  // namespace git_workspace
