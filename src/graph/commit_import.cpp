#include "graph/commit_import.h"

#include <malloc.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>

#include "common/utf8.h"
#include "db/commits/commits.h"
#include "git/commit_metadata.h"

namespace graph {

using db::LocalCommitImport;

namespace {

std::optional<int64_t> signed_count(const std::optional<uint64_t>& count) {
  if (!count) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(*count > kMax ? kMax : *count);
}

std::vector<std::string> trimmed_parents(const std::vector<std::string>& parents) {
  std::vector<std::string> out;
  out.reserve(parents.size());
  for (const std::string& parent : parents) {
    std::string_view trimmed = common::utf8::trim(parent);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// Where the walk and the repair get their commits from git. A pass reads, in one git call, the
// history behind the commit asked for and behind every other name still waiting, so a long chain or
// a wide fan of missing commits costs a few calls, not one per commit. Each pass may read twice as
// many commits as the one before (and never more than twice what the walk may still add), so a pass
// that runs on into history the workspace holds already wastes little, and reaching the cap costs
// a few passes, not a read per commit. A name that no pass returned is read
// alone, which also gives a failure git's own text. Statistics are read last, for all the commits
// the passes gave, in a few calls.
class HistoryPasses {
 public:
  HistoryPasses(std::filesystem::path repo, const CommitImportOptions& options)
      : repo_(std::move(repo)), options_(options) {}

  // The commit git knows by name; upcoming are the names the caller will ask for next, and wanted
  // the most commits it can still use.
  template <typename Names>
  Result<git_workspace::GitCommitMetadata> read(const std::string& name, const Names& upcoming, size_t wanted) {
    auto it = fetched_.find(name);
    // Each pass that leaves the name unasked had a larger budget than the one before, so this ends.
    while (it == fetched_.end() && !asked_.contains(name) && !name.starts_with('-')) {
      pass(name, upcoming, wanted);
      it = fetched_.find(name);
    }
    if (it != fetched_.end()) {
      git_workspace::GitCommitMetadata commit = std::move(it->second);
      fetched_.erase(it);
      without_stats_.insert(commit.sha);
      return commit;
    }
    if (options_.read_commit) return options_.read_commit(repo_, name);
    return git_workspace::read_commit_metadata_sync(repo_, name);
  }

  // Gives the records that came from a pass the statistics of their commits. Fails only when the
  // application's stop refused or ended the git: the records are then not written without them.
  Status attach_stats(std::vector<LocalCommitImport*> records) {
    std::erase_if(records, [&](const LocalCommitImport* record) { return !without_stats_.contains(record->sha); });
    if (records.empty()) return {};
    std::vector<git_workspace::GitCommitMetadata> commits(records.size());
    for (size_t i = 0; i < records.size(); ++i) commits[i].sha = records[i]->sha;
    TRY(git_workspace::attach_commit_stats_many(repo_, commits));
    for (size_t i = 0; i < records.size(); ++i) {
      records[i]->files_changed_count = signed_count(commits[i].files_changed_count);
      records[i]->total_additions = signed_count(commits[i].total_additions);
      records[i]->total_deletions = signed_count(commits[i].total_deletions);
    }
    return {};
  }

 private:
  static constexpr size_t kFirstPassLimit = 256;

  template <typename Names>
  void pass(const std::string& name, const Names& upcoming, size_t wanted) {
    std::vector<std::string> tips{name};
    for (const std::string& next : upcoming)
      if (next != name && !next.starts_with('-') && !fetched_.contains(next) && !asked_.contains(next))
        tips.push_back(next);
    // Twice what the caller can use leaves room for commits it holds already.
    const size_t ceiling = wanted > std::numeric_limits<size_t>::max() / 2 ? wanted : 2 * wanted;
    const size_t limit = std::max<size_t>(1, std::min(std::max(budget_, tips.size()), ceiling));
    budget_ = budget_ > std::numeric_limits<size_t>::max() / 2 ? budget_ : 2 * budget_;
    auto history = options_.read_history ? options_.read_history(repo_, tips, limit)
                                         : git_workspace::read_commit_history(repo_, tips, limit);
    // A pass cut short by its budget may have stopped before a tip: the next pass, with a larger
    // budget, asks for it again. Otherwise a tip the pass did not return is read alone (a failed
    // pass costs only speed).
    const bool cut_by_budget = history && history->size() >= limit && limit < ceiling;
    if (!cut_by_budget) asked_.insert(tips.begin(), tips.end());
    if (!history) return;
    for (auto& commit : *history) {
      std::string sha = commit.sha;
      fetched_.try_emplace(std::move(sha), std::move(commit));
    }
  }

  std::filesystem::path repo_;
  const CommitImportOptions& options_;
  std::unordered_map<std::string, git_workspace::GitCommitMetadata> fetched_;
  std::unordered_set<std::string> asked_;
  std::unordered_set<std::string> without_stats_;
  size_t budget_ = kFirstPassLimit;
};

// The records of one import keyed by sha, with the order in which their shas arrived.
class Batch {
 public:
  bool contains(const std::string& sha) const { return records_.contains(sha); }

  // Adds a record (its sha already trimmed); a sha seen before keeps its place, takes the content.
  void put(LocalCommitImport record) {
    auto [it, added] = records_.try_emplace(record.sha);
    if (added) arrival_.push_back(record.sha);
    it->second = std::move(record);
  }

  const std::vector<std::string>& arrival() const { return arrival_; }
  LocalCommitImport& at(const std::string& sha) { return records_.at(sha); }

 private:
  std::unordered_map<std::string, LocalCommitImport> records_;
  std::vector<std::string> arrival_;
};

// Adds the missing ancestors of the batch from git, breadth-first, at most cap of them.
Status close_over_parents(Batch& batch, const std::unordered_set<std::string>& stored, HistoryPasses& history,
                          size_t cap) {
  auto known = [&](const std::string& sha) { return stored.contains(sha) || batch.contains(sha); };
  std::deque<std::string> queue;
  std::unordered_set<std::string> pending;
  auto enqueue_missing = [&](const std::vector<std::string>& parents) {
    for (const std::string& parent : parents)
      if (!known(parent) && pending.insert(parent).second) queue.push_back(parent);
  };
  for (const std::string& sha : batch.arrival()) enqueue_missing(batch.at(sha).parents);

  size_t added = 0;
  while (!queue.empty()) {
    std::string sha = std::move(queue.front());
    queue.pop_front();
    pending.erase(sha);
    if (known(sha)) continue;
    if (added >= cap) return fail(parent_closure_exceeded_message(cap, sha));

    auto commit = history.read(sha, queue, cap - added);
    if (!commit) return fail(std::move(commit).error());
    LocalCommitImport record = import_record_from_git(*commit);
    // git may name the commit differently (an abbreviated parent id): one already known adds nothing.
    record.sha = std::string(common::utf8::trim(record.sha));
    if (record.sha.empty() || known(record.sha)) continue;
    record.parents = trimmed_parents(record.parents);
    enqueue_missing(record.parents);
    batch.put(std::move(record));
    ++added;
  }
  return {};
}

// The arrival order rearranged so that every record follows the batch records among its ancestors:
// a depth-first visit with an explicit stack, each sha visited once (so a cycle ends).
std::vector<std::string> write_order(Batch& batch) {
  std::vector<std::string> order;
  order.reserve(batch.arrival().size());
  std::unordered_set<std::string> visited;
  struct Frame {
    const std::string* sha;
    size_t next_parent = 0;
  };
  std::vector<Frame> stack;
  for (const std::string& root : batch.arrival()) {
    if (!visited.insert(root).second) continue;
    stack.push_back({&root});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const std::vector<std::string>& parents = batch.at(*frame.sha).parents;
      if (frame.next_parent < parents.size()) {
        const std::string& parent = parents[frame.next_parent++];
        if (batch.contains(parent) && visited.insert(parent).second) stack.push_back({&parent});
        continue;
      }
      order.push_back(*frame.sha);
      stack.pop_back();
    }
  }
  return order;
}

}  // namespace

std::string parent_closure_exceeded_message(size_t cap, std::string_view sha) {
  return "Local commit parent closure exceeded " + std::to_string(cap) + " commits while resolving " +
         std::string(sha);
}

LocalCommitImport import_record_from_git(const git_workspace::GitCommitMetadata& commit) {
  LocalCommitImport record;
  record.sha = commit.sha;
  record.parents = commit.parents;
  if (!commit.subject.empty()) record.subject = commit.subject;
  record.author_name = commit.author_name;
  record.author_email = commit.author_email;
  record.authored_at = commit.authored_at;
  record.committed_at = commit.authored_at;
  record.source_kind = std::string(db::commits::kExternalSourceKind);
  record.files_changed_count = signed_count(commit.files_changed_count);
  record.total_additions = signed_count(commit.total_additions);
  record.total_deletions = signed_count(commit.total_deletions);
  return record;
}

namespace {

// The batch of one import; history is where the walk reads from (none: no walk).
Result<std::vector<LocalCommitImport>> materialize(std::vector<LocalCommitImport> records,
                                                   const std::unordered_set<std::string>& stored,
                                                   HistoryPasses* history, size_t cap) {
  Batch batch;
  for (LocalCommitImport& record : records) {
    std::string_view sha = common::utf8::trim(record.sha);
    if (sha.empty()) continue;
    record.sha = std::string(sha);
    record.parents = trimmed_parents(record.parents);
    batch.put(std::move(record));
  }
  records = {};

  // Without commits stored there is nothing for new ones to connect to, so no walk.
  if (history && !stored.empty()) TRY(close_over_parents(batch, stored, *history, cap));

  std::vector<LocalCommitImport> ordered;
  for (const std::string& sha : write_order(batch)) {
    LocalCommitImport& record = batch.at(sha);
    std::erase_if(record.parents,
                  [&](const std::string& parent) { return !stored.contains(parent) && !batch.contains(parent); });
    ordered.push_back(std::move(record));
  }
  if (history) {
    std::vector<LocalCommitImport*> from_git;
    from_git.reserve(ordered.size());
    for (LocalCommitImport& record : ordered) from_git.push_back(&record);
    TRY(history->attach_stats(std::move(from_git)));
  }
  return ordered;
}

Result<uint64_t> import_with_history(db::Store& store, std::string_view workspace_id,
                                     std::vector<LocalCommitImport> records, const std::optional<std::string>& git_ref,
                                     HistoryPasses* history, size_t cap) {
  auto stored =
      TRY(store.read([&](db::ReadTx& tx) { return db::commits::stored_commit_shas(tx, workspace_id); }));
  auto ordered = TRY(materialize(std::move(records), stored, history, cap));
  stored = {};
  auto written =
      store.write([&](db::Tx& tx) { return db::commits::write_local_commits(tx, workspace_id, ordered, git_ref); });
  ordered = {};
  // A large import frees many small blocks at once; hand them back to the system rather than keep
  // them in the allocator's free lists for the life of the process.
  ::malloc_trim(0);
  return written;
}

}  // namespace

Result<std::vector<LocalCommitImport>> materialize_local_commit_parent_closure(
    std::vector<LocalCommitImport> records, const std::unordered_set<std::string>& stored,
    const std::optional<std::string>& repo_path, const CommitImportOptions& options) {
  const std::string_view repo = repo_path ? common::utf8::trim(*repo_path) : std::string_view();
  if (repo.empty()) return materialize(std::move(records), stored, nullptr, options.cap);
  HistoryPasses history(std::filesystem::path(repo), options);
  return materialize(std::move(records), stored, &history, options.cap);
}

Result<uint64_t> import_local_commits_with_parent_closure(db::Store& store, std::string_view workspace_id,
                                                          std::vector<LocalCommitImport> records,
                                                          const std::optional<std::string>& git_ref,
                                                          const std::optional<std::string>& repo_path,
                                                          const CommitImportOptions& options) {
  const std::string_view repo = repo_path ? common::utf8::trim(*repo_path) : std::string_view();
  if (repo.empty()) return import_with_history(store, workspace_id, std::move(records), git_ref, nullptr, options.cap);
  HistoryPasses history(std::filesystem::path(repo), options);
  return import_with_history(store, workspace_id, std::move(records), git_ref, &history, options.cap);
}

Result<uint64_t> repair_local_commit_graph(db::Store& store, std::string_view workspace_id,
                                           std::string_view repo_path, const std::optional<std::string>& git_ref,
                                           const CommitImportOptions& options) {
  auto missing =
      TRY(store.read([&](db::ReadTx& tx) { return db::commits::list_missing_parent_shas(tx, workspace_id); }));
  if (missing.empty()) return uint64_t{0};

  // The walk afterwards reads from the same passes, so the history fetched behind the dangling
  // parents serves their missing ancestors too.
  HistoryPasses history(std::filesystem::path(std::string(repo_path)), options);
  std::vector<LocalCommitImport> records;
  records.reserve(missing.size());
  for (size_t i = 0; i < missing.size(); ++i) {
    const std::span<const std::string> upcoming(missing.begin() + static_cast<std::ptrdiff_t>(i) + 1, missing.end());
    auto commit = history.read(missing[i], upcoming, missing.size() - i + options.cap);
    if (!commit) return fail(std::move(commit).error());
    records.push_back(import_record_from_git(*commit));
  }
  return import_with_history(store, workspace_id, std::move(records), git_ref, &history, options.cap);
}

Result<db::LocalCommitGraphSnapshot> list_local_commit_graph(db::Store& store, std::string_view workspace_id) {
  return store.read([&](db::ReadTx& tx) { return db::commits::list_local_commit_graph_locked(tx, workspace_id); });
}

}  // namespace graph
