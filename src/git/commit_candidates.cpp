/*
 * Builds the ranked list of commits that can be added on top of a base commit.
 * list_addable_commit_candidates resolves the base, the current branch and HEAD, then gathers ids
 * from local refs, the caller's known ids, HEAD and a scan of recent history. One call reads the
 * metadata of all those ids, and candidate_from_metadata then tests each distinct commit against
 * the base and fills in its rank and distance. Sorting comes before the cut to the answer size, so
 * what the cut drops is the lowest ranked.
 */
#include "git/commit_candidates.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/utf8.h"
#include "git/commit_metadata.h"
#include "git/git_runner.h"
#include "git/git_text.h"
#include "git/refs.h"

namespace git_workspace {

namespace {

constexpr uint64_t kMaxScan = 60;
constexpr uint64_t kDefaultScan = 40;
constexpr uint64_t kDefaultAnswer = 80;

// Commit ids in first-seen order, each once.
class IdSet {
 public:
  void add(const std::string& id) {
    // The set only answers whether an id was seen; the vector holds the order. Ids are compared as
    // text, so a short and a full id of one commit both stay in.
    if (seen_.insert(id).second) ids_.push_back(id);
  }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> ids_;
};

// The most recent commits of every ref and HEAD after the base, by commit date. A scan that cannot
// run or fails adds nothing: it only widens the offer.
void add_recent_commits(const std::filesystem::path& repo_path, const std::string& base_id, uint64_t scan,
                        IdSet& ids) {
  // The open range "base.." leaves out the base and everything reachable from it. Commits on other
  // lines of history still come through --all, and the descent test in candidate_from_metadata
  // drops them later.
  auto outcome = run_git_with_status(repo_path, {"log", "--all", "--date-order", "-" + std::to_string(scan),
                                                 "--format=%H", std::string(kEndOfOptions), base_id + ".."});
  if (!outcome || !outcome->success()) return;
  std::string out = common::utf8::decode_lossy(outcome->stdout_bytes);
  for (std::string_view line : split_lines(out)) {
    std::string id = trimmed(line);
    if (!id.empty()) ids.add(id);
  }
}

}  // namespace

uint64_t candidate_scan_count(std::optional<uint64_t> limit) {
  // A limit of 0 scans 1 commit and a limit of 200 scans 60.
  return limit ? std::clamp<uint64_t>(*limit, 1, kMaxScan) : kDefaultScan;
}

uint64_t candidate_answer_count(std::optional<uint64_t> limit) {
  // There is no upper bound here: a limit of 200 may answer 200 although the scan stops at 60,
  // because refs and known ids add candidates of their own.
  return limit ? std::max<uint64_t>(*limit, 1) : kDefaultAnswer;
}

uint64_t candidate_rank_group(const std::vector<GitCommitRefLabel>& labels, bool is_head, bool is_known) {
  // Looks at all labels of the commit, so their order does not matter: a commit with both a
  // pointer and a branch at it lands in group 2, whichever is listed first.
  auto any = [&](auto&& pred) { return std::any_of(labels.begin(), labels.end(), pred); };
  if (is_head) return 0;
  if (any([](const auto& l) { return l.is_current_branch; })) return 1;
  if (any([](const auto& l) { return l.git_ref.starts_with(kBranchRefPrefix); })) return 2;
  if (any([](const auto& l) { return l.git_ref.starts_with(kPointerRefPrefix); })) return 3;
  if (!labels.empty()) return 4;
  if (is_known) return 5;
  return 6;
}

void sort_candidates(std::vector<AddableCommitCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.rank_group != b.rank_group) return a.rank_group < b.rank_group;
    if (a.ahead_count != b.ahead_count) return a.ahead_count < b.ahead_count;
    if (a.authored_at != b.authored_at) {
      // The dates differ at this point, so at most one is absent. Two undated commits compare
      // equal above and fall through to the sha, which keeps the ordering consistent for the sort.
      if (!a.authored_at) return false;  // undated after dated
      if (!b.authored_at) return true;
      return *a.authored_at > *b.authored_at;
    }
    return a.sha < b.sha;
  });
}

Result<std::optional<AddableCommitCandidate>> candidate_from_metadata(const std::filesystem::path& repo_path,
                                                                      std::string_view base_id,
                                                                      const GitCommitMetadata& commit,
                                                                      std::vector<GitCommitRefLabel> labels,
                                                                      bool is_head, bool is_known) {
  using None = std::optional<AddableCommitCandidate>;
  // None is the optional type itself: None() is "no candidate", while None(std::move(c)) at the
  // end holds one. The comparison is textual, so base_id has to be a full id.
  if (commit.sha == base_id) return None();
  TRY(refuse_option_revision(base_id));
  TRY(refuse_option_revision(commit.sha));

  auto descends = run_git_with_status(repo_path, {"merge-base", "--is-ancestor", std::string(kEndOfOptions),
                                                  std::string(base_id), commit.sha});
  if (!descends || !descends->success()) return None();

  // Counts only steps along first parents. If B follows the base and M merges a side branch of
  // three commits into B, then M is 2 ahead (B and M), not 5.
  std::string count = TRY(run_git(repo_path, {"rev-list", "--first-parent", "--count", std::string(kEndOfOptions),
                                              std::string(base_id) + ".." + commit.sha}));
  // Output that does not parse as a number counts as 0, which drops the commit.
  uint64_t ahead = parse_u64(trimmed(count)).value_or(0);
  if (ahead == 0) return None();

  AddableCommitCandidate c;
  c.sha = commit.sha;
  c.parents = commit.parents;
  c.subject = commit.subject;
  c.author_name = commit.author_name;
  c.author_email = commit.author_email;
  c.authored_at = commit.authored_at;
  // The rank must be taken before labels is moved into c.refs on the next line; is_ref_tip then
  // reads c.refs, since labels no longer holds them.
  c.rank_group = candidate_rank_group(labels, is_head, is_known);
  c.refs = std::move(labels);
  c.is_head = is_head;
  c.is_ref_tip = !c.refs.empty();
  c.is_known_graph_commit = is_known;
  c.ahead_count = ahead;
  return None(std::move(c));
}

Result<std::vector<AddableCommitCandidate>> list_addable_commit_candidates(
    const std::filesystem::path& repo_path, std::string_view base_commit, std::optional<uint64_t> limit,
    const std::vector<std::string>& known_graph_commits) {
  // Every name from the page is checked before git runs.
  std::string base_name = trimmed(base_commit);
  TRY(refuse_option_revision(base_name));
  std::unordered_set<std::string> known;
  for (const std::string& id : known_graph_commits) {
    std::string name = trimmed(id);
    if (name.empty()) continue;
    TRY(refuse_option_revision(name));
    known.insert(std::move(name));
  }

  // No --end-of-options is passed here, so the refusal above is what keeps a name with a leading
  // "-" from being read as an option. The full id it yields is what later comparisons with
  // commit.sha rely on.
  std::string base_id = trimmed(TRY(run_git(repo_path, {"rev-parse", base_name + "^{commit}"})));
  std::optional<std::string> current_branch = TRY(resolve_current_branch_ref_sync(repo_path));
  std::optional<std::string> head = TRY(resolve_ref_tip_quiet(repo_path, "HEAD"));
  std::vector<GitLocalRefInfo> local_refs = TRY(list_local_refs(repo_path));

  std::unordered_map<std::string, std::vector<GitCommitRefLabel>> labels;
  IdSet ids;
  for (const GitLocalRefInfo& ref : local_refs) {
    // Several refs at one commit collect under the same key, so the commit is offered once with
    // all its labels.
    labels[ref.commit_sha].push_back({.git_ref = ref.git_ref,
                                      .short_name = ref.short_name,
                                      .kind = std::string(ref_kind(ref.git_ref)),
                                      .is_current_branch = current_branch && *current_branch == ref.git_ref});
    ids.add(ref.commit_sha);
  }
  // The set's iteration order is unspecified, which does not reach the answer because the final
  // sort goes down to the sha.
  for (const std::string& id : known) ids.add(id);
  if (head) ids.add(*head);
  add_recent_commits(repo_path, base_id, candidate_scan_count(limit), ids);

  std::vector<GitCommitMetadata> commits = TRY(read_commit_metadata_many(repo_path, ids.ids()));
  std::vector<AddableCommitCandidate> candidates;
  std::unordered_set<std::string> offered;
  for (const GitCommitMetadata& commit : commits) {
    // Two names of one commit (a short known id beside a branch tip) print it twice: offer it once.
    if (!offered.insert(commit.sha).second) continue;
    auto found = labels.find(commit.sha);
    std::vector<GitCommitRefLabel> commit_labels = found == labels.end() ? std::vector<GitCommitRefLabel>{} : found->second;
    bool is_head = head && *head == commit.sha;
    auto candidate =
        TRY(candidate_from_metadata(repo_path, base_id, commit, std::move(commit_labels), is_head, known.contains(commit.sha)));
    if (candidate) candidates.push_back(std::move(*candidate));
  }
  sort_candidates(candidates);
  uint64_t keep = candidate_answer_count(limit);
  // The size test matters because resize can also grow a vector: with 12 candidates and a count of
  // 80 it would append 68 blank ones.
  if (candidates.size() > keep) candidates.resize(keep);
  return candidates;
}

}  // namespace git_workspace
