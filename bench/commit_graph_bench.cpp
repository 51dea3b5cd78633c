// The local commit graph and the snapshot cache, each beside the plain work it stands on:
//   - an import of 5,000 new commits without a walk, against the same rows written with plain
//     prepared INSERTs in one transaction (target: within 3x);
//   - the listing at 1,000 and 10,000 commits (1.1 links and 1 observation per commit), against
//     three raw SELECTs of the same rows (target: within 2x, cost per row flat);
//   - the walk, adding 500, 2,000 and 5,000 commits from a real repository: time and git reads per
//     added commit (target: flat);
//   - a 10 MiB snapshot written and read, against a raw write-fsync-rename and a raw read (target:
//     within 1.3x).
// Run: build/commit_graph_bench --benchmark_format=json (the walk takes minutes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "db/commits/commits.h"
#include "git/commit_metadata.h"
#include "graph/commit_import.h"
#include "graph/graph_snapshot_cache.h"
#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

using db::LocalCommitImport;

// n commits in one chain, every field filled, every second commit a merge of the one two back.
std::vector<LocalCommitImport> chain_records(int n, const std::string& prefix) {
  std::vector<LocalCommitImport> records;
  records.reserve(n);
  for (int i = 0; i < n; ++i) {
    LocalCommitImport r;
    r.sha = prefix + std::to_string(1'000'000 + i);
    if (i > 0) r.parents.push_back(prefix + std::to_string(1'000'000 + i - 1));
    if (i > 1 && i % 10 == 0) r.parents.push_back(prefix + std::to_string(1'000'000 + i - 2));
    r.subject = "Commit number " + std::to_string(i);
    r.author_name = "A Developer";
    r.author_email = "dev@example.com";
    r.authored_at = "2024-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
    r.source_kind = i % 7 == 0 ? "agent" : "external";
    r.files_changed_count = i % 13;
    r.total_additions = i;
    r.total_deletions = i / 2;
    records.push_back(std::move(r));
  }
  return records;
}

void BM_ImportNewCommits(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  const auto records = chain_records(static_cast<int>(state.range(0)), "c");
  int round = 0;
  for (auto _ : state) {
    auto count = graph::import_local_commits_with_parent_closure(*store, "w" + std::to_string(round++), records,
                                                                 std::string("refs/heads/main"), std::nullopt);
    if (!count || *count != records.size()) state.SkipWithError("import failed");
  }
  state.counters["per_commit"] =
      benchmark::Counter(static_cast<double>(state.iterations() * records.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ImportNewCommits)->Arg(5000)->Unit(benchmark::kMillisecond);

// The same rows with plain INSERTs: no stored-set read, no batch, no upsert, no existence check.
void BM_ImportNewCommitsRawInserts(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  const auto records = chain_records(static_cast<int>(state.range(0)), "c");
  int round = 0;
  for (auto _ : state) {
    const std::string workspace = "w" + std::to_string(round++);
    auto status = store->write([&](db::Tx& tx) -> Status {
      auto& conn = tx.conn();
      auto commit = TRY(conn.prepare(
          "INSERT INTO local_commits (workspace_id, sha, subject, author_name, author_email, authored_at, "
          "committed_at, source_kind, produced_by_node_id, first_parent_sha, files_changed_count, total_additions, "
          "total_deletions, local_updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
      auto link = TRY(conn.prepare(
          "INSERT INTO local_commit_parents (workspace_id, child_sha, parent_sha, parent_index, local_updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5)"));
      auto seen = TRY(conn.prepare(
          "INSERT INTO local_commit_observations (workspace_id, commit_sha, git_ref, source_kind, first_seen_at, "
          "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)"));
      const int64_t now = tx.now_unix_seconds();
      for (const auto& r : records) {
        std::optional<std::string> first;
        if (!r.parents.empty()) first = r.parents.front();
        TRY(commit.reset());
        TRY(commit.bind_all(workspace, r.sha, r.subject, r.author_name, r.author_email, r.authored_at,
                            r.authored_at, *r.source_kind, r.produced_by_node_id, first, r.files_changed_count,
                            r.total_additions, r.total_deletions, now));
        TRY(commit.run());
        int64_t index = 0;
        for (const auto& parent : r.parents) {
          TRY(link.reset());
          TRY(link.bind_all(workspace, r.sha, parent, index++, now));
          TRY(link.run());
        }
        TRY(seen.reset());
        TRY(seen.bind_all(workspace, r.sha, "refs/heads/main", *r.source_kind, now));
        TRY(seen.run());
      }
      return {};
    });
    if (!status) state.SkipWithError(status.error().c_str());
  }
  state.counters["per_commit"] =
      benchmark::Counter(static_cast<double>(state.iterations() * records.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ImportNewCommitsRawInserts)->Arg(5000)->Unit(benchmark::kMillisecond);

// A store holding n commits with 1.1 links and 1 observation each, in workspace "w".
std::shared_ptr<db::Store> listed_store(const test_support::TempDir& dir, int n) {
  auto store = db::Store::open(dir.path()).value();
  auto count = graph::import_local_commits_with_parent_closure(*store, "w", chain_records(n, "c"), std::nullopt,
                                                               std::nullopt);
  if (!count) throw std::runtime_error(count.error());
  return store;
}

void BM_ListLocalCommitGraph(benchmark::State& state) {
  test_support::TempDir dir;
  const int n = static_cast<int>(state.range(0));
  auto store = listed_store(dir, n);
  size_t rows = 0;
  for (auto _ : state) {
    auto snapshot = graph::list_local_commit_graph(*store, "w");
    if (!snapshot) state.SkipWithError(snapshot.error().c_str());
    rows = snapshot->commits.size() + snapshot->commit_parents.size() + snapshot->commit_observations.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * rows),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListLocalCommitGraph)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Three plain SELECTs of the same rows into strings and integers, in the same orders.
void BM_ListLocalCommitGraphRawSelects(benchmark::State& state) {
  test_support::TempDir dir;
  const int n = static_cast<int>(state.range(0));
  auto store = listed_store(dir, n);
  size_t rows = 0;
  for (auto _ : state) {
    auto read = store->read([&](db::ReadTx& tx) -> Result<size_t> {
      size_t count = 0;
      std::vector<std::string> texts;
      std::vector<int64_t> numbers;
      for (const char* sql :
           {"SELECT sha, subject, author_name, author_email, authored_at, committed_at, source_kind, "
            "produced_by_node_id, first_parent_sha, files_changed_count, total_additions, total_deletions FROM "
            "local_commits WHERE workspace_id = ?1 ORDER BY COALESCE(committed_at, authored_at, ''), sha",
            "SELECT child_sha, parent_sha, parent_index FROM local_commit_parents WHERE workspace_id = ?1 "
            "ORDER BY child_sha, parent_index",
            "SELECT commit_sha, NULLIF(git_ref, ''), source_kind, strftime('%Y-%m-%dT%H:%M:%fZ', first_seen_at, "
            "'unixepoch'), strftime('%Y-%m-%dT%H:%M:%fZ', last_seen_at, 'unixepoch') FROM "
            "local_commit_observations WHERE workspace_id = ?1 ORDER BY commit_sha, git_ref, source_kind"}) {
        auto stmt = TRY(tx.conn().prepare(sql));
        TRY(stmt.bind_all("w"));
        while (TRY(stmt.step())) {
          for (int c = 0; c < stmt.column_count(); ++c) {
            if (stmt.column_type(c) == SQLITE_INTEGER) numbers.push_back(stmt.int64(c));
            else texts.push_back(stmt.text(c));
          }
          ++count;
        }
      }
      benchmark::DoNotOptimize(texts);
      return count;
    });
    if (!read) state.SkipWithError(read.error().c_str());
    rows = *read;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(state.iterations() * rows),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListLocalCommitGraphRawSelects)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A repository with one chain of 5,002 empty commits, made once with fast-import; ids oldest first.
struct ChainRepo {
  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::vector<std::string> ids;
  ChainRepo() {
    std::string stream;
    for (int i = 0; i < 5002; ++i) {
      const std::string message = "c" + std::to_string(i) + "\n";
      const std::string when = std::to_string(1'700'000'000 + i) + " +0000\n";
      stream += "commit refs/heads/chain\nmark :" + std::to_string(i + 1) + "\n";
      stream += "author A <a@example.com> " + when + "committer A <a@example.com> " + when;
      stream += "data " + std::to_string(message.size()) + "\n" + message;
      if (i > 0) stream += "from :" + std::to_string(i) + "\n";
      stream += "\n";
    }
    auto imported = test_support::run_command({"git", "fast-import", "--quiet"}, stream, {}, repo.path());
    if (imported.exit_code != 0) throw std::runtime_error(imported.err);
    std::istringstream lines(repo.git({"rev-list", "--reverse", "chain"}));
    for (std::string line; std::getline(lines, line);) ids.push_back(line);
  }
};

// Adds state.range(0) commits through the walk: the oldest is stored, the tip given.
void BM_ImportWalk(benchmark::State& state) {
  static ChainRepo chain;
  const size_t added = static_cast<size_t>(state.range(0));
  std::atomic<size_t> reads = 0;
  graph::CommitImportOptions options;
  options.read_commit = [&](const std::filesystem::path& repo, std::string_view sha) {
    ++reads;
    return git_workspace::read_commit_metadata_sync(repo, sha);
  };
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string workspace = "w" + std::to_string(round++);
    LocalCommitImport base;
    base.sha = chain.ids[0];
    (void)graph::import_local_commits_with_parent_closure(*store, workspace, {base}, std::nullopt, std::nullopt);
    LocalCommitImport tip;
    tip.sha = chain.ids[added + 1];
    tip.parents = {chain.ids[added]};
    state.ResumeTiming();
    auto count = graph::import_local_commits_with_parent_closure(*store, workspace, {tip}, std::nullopt,
                                                                 chain.repo.path().string(), options);
    if (!count || *count != added + 1) state.SkipWithError(count ? "wrong count" : count.error().c_str());
  }
  const double total_added = static_cast<double>(state.iterations() * added);
  state.counters["per_added_commit"] =
      benchmark::Counter(total_added, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["git_reads_per_added_commit"] = static_cast<double>(reads.load()) / total_added;
}
BENCHMARK(BM_ImportWalk)->Arg(500)->Arg(2000)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

const std::string& ten_mib() {
  static const std::string contents = [] {
    std::string s;
    while (s.size() < (10u << 20)) s += R"({"id":"node-)" + std::to_string(s.size()) + R"(","label":"\u65e5"},)";
    s.resize(10u << 20);
    return s;
  }();
  return contents;
}

void BM_SnapshotWriteRead10MiB(benchmark::State& state) {
  test_support::TempDir dir;
  for (auto _ : state) {
    auto written = graph_snapshot_cache::write_graph_snapshot_cache(dir.path(), "w", ten_mib());
    auto read = graph_snapshot_cache::read_graph_snapshot_cache(dir.path(), "w");
    if (!written || !read || !*read || (*read)->size() != ten_mib().size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_SnapshotWriteRead10MiB)->MinTime(2)->Unit(benchmark::kMillisecond);


// The same bytes with plain calls: write a temporary file, fsync, rename; read the file whole into a
// buffer of its size.
void BM_SnapshotWriteRead10MiBRaw(benchmark::State& state) {
  test_support::TempDir dir;
  const std::string path = (dir / "v2-w.json").string(), temp = (dir / ".v2-w.json.tmp").string();
  const std::string& contents = ten_mib();
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok && ::rename(temp.c_str(), path.c_str()) == 0;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ok = ok && fd >= 0 && ::fstat(fd, &st) == 0;
    std::string read(static_cast<size_t>(st.st_size), '\0');
    size_t filled = 0;
    for (ssize_t n; ok && filled < read.size() && (n = ::read(fd, read.data() + filled, read.size() - filled)) > 0;)
      filled += static_cast<size_t>(n);
    ::close(fd);
    if (!ok || filled != contents.size()) state.SkipWithError("raw round trip failed");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_SnapshotWriteRead10MiBRaw)->MinTime(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
