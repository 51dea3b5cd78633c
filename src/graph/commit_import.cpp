#include "graph/commit_import.h"

#include <deque>
#include <limits>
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

// The one way the walk and the repair reach git.
Result<git_workspace::GitCommitMetadata> read_commit(const CommitImportOptions& options,
                                                     const std::filesystem::path& repo, const std::string& sha) {
  if (options.read_commit) return options.read_commit(repo, sha);
  return git_workspace::read_commit_metadata_sync(repo, sha);
}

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
Status close_over_parents(Batch& batch, const std::unordered_set<std::string>& stored,
                          const std::filesystem::path& repo, const CommitImportOptions& options) {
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
    if (added >= options.cap) return fail(parent_closure_exceeded_message(options.cap, sha));

    auto commit = read_commit(options, repo, sha);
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

Result<std::vector<LocalCommitImport>> materialize_local_commit_parent_closure(
    std::vector<LocalCommitImport> records, const std::unordered_set<std::string>& stored,
    const std::optional<std::string>& repo_path, const CommitImportOptions& options) {
  Batch batch;
  for (LocalCommitImport& record : records) {
    std::string_view sha = common::utf8::trim(record.sha);
    if (sha.empty()) continue;
    record.sha = std::string(sha);
    record.parents = trimmed_parents(record.parents);
    batch.put(std::move(record));
  }

  const std::string_view repo = repo_path ? common::utf8::trim(*repo_path) : std::string_view();
  // Without commits stored there is nothing for new ones to connect to, so no walk.
  if (!repo.empty() && !stored.empty()) TRY(close_over_parents(batch, stored, std::filesystem::path(repo), options));

  std::vector<LocalCommitImport> ordered;
  for (const std::string& sha : write_order(batch)) {
    LocalCommitImport& record = batch.at(sha);
    std::erase_if(record.parents,
                  [&](const std::string& parent) { return !stored.contains(parent) && !batch.contains(parent); });
    ordered.push_back(std::move(record));
  }
  return ordered;
}

Result<uint64_t> import_local_commits_with_parent_closure(db::Store& store, std::string_view workspace_id,
                                                          std::vector<LocalCommitImport> records,
                                                          const std::optional<std::string>& git_ref,
                                                          const std::optional<std::string>& repo_path,
                                                          const CommitImportOptions& options) {
  auto stored =
      TRY(store.read([&](db::ReadTx& tx) { return db::commits::stored_commit_shas(tx, workspace_id); }));
  auto ordered = TRY(materialize_local_commit_parent_closure(std::move(records), stored, repo_path, options));
  return store.write([&](db::Tx& tx) { return db::commits::write_local_commits(tx, workspace_id, ordered, git_ref); });
}

Result<uint64_t> repair_local_commit_graph(db::Store& store, std::string_view workspace_id,
                                           std::string_view repo_path, const std::optional<std::string>& git_ref,
                                           const CommitImportOptions& options) {
  auto missing =
      TRY(store.read([&](db::ReadTx& tx) { return db::commits::list_missing_parent_shas(tx, workspace_id); }));
  if (missing.empty()) return uint64_t{0};

  const std::filesystem::path repo{std::string(repo_path)};
  std::vector<LocalCommitImport> records;
  records.reserve(missing.size());
  for (const std::string& sha : missing) {
    auto commit = read_commit(options, repo, sha);
    if (!commit) return fail(std::move(commit).error());
    records.push_back(import_record_from_git(*commit));
  }
  return import_local_commits_with_parent_closure(store, workspace_id, std::move(records), git_ref,
                                                  std::string(repo_path), options);
}

Result<db::LocalCommitGraphSnapshot> list_local_commit_graph(db::Store& store, std::string_view workspace_id) {
  return store.read([&](db::ReadTx& tx) { return db::commits::list_local_commit_graph_locked(tx, workspace_id); });
}

}  // namespace graph
