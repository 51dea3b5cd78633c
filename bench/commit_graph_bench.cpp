// The local commit graph and the snapshot cache, each beside the plain work it stands on:
//   - an import of 5,000 new commits without a walk, against the same rows written with plain
//     prepared INSERTs in one transaction (target: within 3x);
//   - the listing at 1,000 and 10,000 commits (1.1 links and 1 observation per commit), against
//     three raw SELECTs of the same rows (target: within 2x, cost per row flat);
//   - the walk, adding 500, 2,000 and 5,000 commits from a real repository: time and git reads
//     (passes and single reads; the statistics' calls come on top) per added commit (target: flat);
//   - the repair of 3,450 dangling parents with 3,450 missing ancestors behind them (target: at
//     least 5x faster than the 15.1 s that reading each commit alone took), and an import that
//     reaches the walk's cap of 5,000 (target: fails in a few git passes, not 5,000 reads);
//   - the resident memory the import_local_commits command of 10,000 commits leaves behind, and
//     the listing after it, as the page calls them (target: at most 1 KiB per commit);
//   - a 10 MiB snapshot written and read, against a raw write-fsync-rename and a raw read (target:
//     within 1.3x).
// Run: build/commit_graph_bench --benchmark_format=json (the walk takes minutes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "db/commits/commits.h"
#include "git/commit_metadata.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "graph/commit_import.h"
#include "graph/graph_snapshot_cache.h"
#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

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

// A repository with one chain of n empty commits (5,002 unless said), made once with fast-import;
// ids oldest first.
struct ChainRepo {
  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::vector<std::string> ids;
  explicit ChainRepo(int n = 5002) {
    std::string stream;
    for (int i = 0; i < n; ++i) {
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

// The timed import of a walk of `added` commits up the chain, in a workspace of its own that holds
// the chain's oldest commit (stored untimed): the tip is given, its parent and the rest are walked.
Result<uint64_t> walk_import(benchmark::State& state, db::Store& store, const ChainRepo& chain, size_t added,
                             const graph::CommitImportOptions& options, int round) {
  state.PauseTiming();
  const std::string workspace = "w" + std::to_string(round);
  LocalCommitImport base;
  base.sha = chain.ids[0];
  (void)graph::import_local_commits_with_parent_closure(store, workspace, {base}, std::nullopt, std::nullopt);
  LocalCommitImport tip;
  tip.sha = chain.ids[added + 1];
  tip.parents = {chain.ids[added]};
  state.ResumeTiming();
  return graph::import_local_commits_with_parent_closure(store, workspace, {tip}, std::nullopt,
                                                         chain.repo.path().string(), options);
}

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
  options.read_history = [&](const std::filesystem::path& repo, const std::vector<std::string>& tips, size_t limit) {
    ++reads;
    return git_workspace::read_commit_history(repo, tips, limit);
  };
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  int round = 0;
  for (auto _ : state) {
    auto count = walk_import(state, *store, chain, added, options, round++);
    if (!count || *count != added + 1) state.SkipWithError(count ? "wrong count" : count.error().c_str());
  }
  const double total_added = static_cast<double>(state.iterations() * added);
  state.counters["per_added_commit"] =
      benchmark::Counter(total_added, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["git_reads_per_added_commit"] = static_cast<double>(reads.load()) / total_added;
}
BENCHMARK(BM_ImportWalk)->Arg(500)->Arg(2000)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The way the walk read git before it read in passes: every commit alone (a pass that always
// fails leaves exactly that path).
graph::CommitImportOptions one_read_per_commit() {
  graph::CommitImportOptions options;
  options.read_history = [](const std::filesystem::path&, const std::vector<std::string>&, size_t) {
    return Result<std::vector<git_workspace::GitCommitMetadata>>(fail("one read per commit"));
  };
  return options;
}

// The repair of a workspace that holds commits of a chain of 10,352, each linked to its parent, which
// it does not hold: 3,450 dangling parents. range(0) 0: behind each one a held commit (the walk adds
// nothing); 1: behind each one a missing commit whose own parent is held, so the walk adds 3,450
// more. range(1) 1: passes; 0: every commit read alone, as before. Each run on a workspace of its own.
void BM_RepairDanglingParents(benchmark::State& state) {
  static ChainRepo chain(10352);
  const size_t step = state.range(0) != 0 ? 3 : 2;
  const auto options = state.range(1) != 0 ? graph::CommitImportOptions{} : one_read_per_commit();
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  int round = 0;
  uint64_t repaired = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string workspace = "w" + std::to_string(round++);
    std::vector<LocalCommitImport> held(1);
    held[0].sha = chain.ids[0];
    for (size_t i = step; i < chain.ids.size() && held.size() <= 3450; i += step) held.emplace_back().sha = chain.ids[i];
    (void)graph::import_local_commits_with_parent_closure(*store, workspace, held, std::nullopt, std::nullopt);
    // An import links only to commits it knows, so the dangling links are written as an older
    // version could have left them.
    auto linked = store->write([&](db::Tx& tx) -> Status {
      auto link = TRY(tx.conn().prepare(
          "INSERT INTO local_commit_parents (workspace_id, child_sha, parent_sha, parent_index, local_updated_at) "
          "VALUES (?1, ?2, ?3, 0, 1)"));
      for (size_t i = step; i < chain.ids.size() && i / step <= 3450; i += step) {
        TRY(link.reset());
        TRY(link.bind_all(workspace, chain.ids[i], chain.ids[i - 1]));
        TRY(link.run());
      }
      return {};
    });
    if (!linked) state.SkipWithError(linked.error().c_str());
    state.ResumeTiming();
    auto count =
        graph::repair_local_commit_graph(*store, workspace, chain.repo.path().string(), std::nullopt, options);
    if (!count) state.SkipWithError(count.error().c_str());
    repaired = count.value_or(0);
  }
  state.counters["repaired_commits"] = static_cast<double>(repaired);
}
BENCHMARK(BM_RepairDanglingParents)
    ->ArgNames({"ancestors", "passes"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// An import whose walk needs 5,001 commits: it must fail at the cap. range(0) 1: passes; 0: every
// commit read alone, as before.
void BM_ImportWalkReachesTheCap(benchmark::State& state) {
  static ChainRepo chain(5003);
  const auto options = state.range(0) != 0 ? graph::CommitImportOptions{} : one_read_per_commit();
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  int round = 0;
  for (auto _ : state) {
    auto count = walk_import(state, *store, chain, 5001, options, round++);
    if (count) state.SkipWithError("the cap was not reached");
  }
}
BENCHMARK(BM_ImportWalkReachesTheCap)->ArgName("passes")->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A field of /proc/self/status in KiB ("VmRSS").
int64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// The resident memory that the import command of n commits, sent as the page sends it (JSON with
// every key), leaves behind once it has replied, and then what the listing of them adds; each in
// KiB per commit. The arguments' text is made before the first reading.
void BM_ImportResidentMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path());
  app.manage(db::Store::open(dir / "data").value());
  command_registry::CommandTable table;
  page_commands::register_commit_graph_commands(table);
  // As the window answers the page: the reply is written out as text by the reply callback, and the
  // call's tree is gone when the call returns (both commands answer before dispatch returns).
  auto invoke = [&](std::string_view name, std::string_view args) {
    auto payload = command_registry::Payload::parse(args);
    if (!payload) throw std::runtime_error(payload.error());
    std::optional<std::string> failure;
    std::string answer;
    command_registry::Invocation call{std::string(name), std::move(*payload), [&](command_registry::Reply reply) {
                                        if (reply) answer = common::to_compact(*reply);
                                        else failure = reply.error();
                                      }};
    if (!command_registry::dispatch(table, app, std::move(call))) throw std::runtime_error("no such command");
    if (failure) throw std::runtime_error(*failure);
  };
  // One small import and listing first, so that what every call needs once is already there.
  invoke("import_local_commits", R"({"workspaceId":"warm","commits":[{"sha":"a","parents":[]}]})");
  invoke("list_local_commit_graph", R"({"workspaceId":"warm"})");

  double import_kib = 0, listing_kib = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string workspace = "w" + std::to_string(round++);
    std::string args = R"({"workspaceId":")" + workspace + R"(","gitRef":"refs/heads/main","commits":[)";
    for (const auto& record : chain_records(n, "c" + std::to_string(round) + "-"))
      args += db::to_json(record).dump() + ",";
    args.back() = ']';
    args += "}";
    const int64_t before = status_kib("VmRSS");
    state.ResumeTiming();
    invoke("import_local_commits", args);
    state.PauseTiming();
    const int64_t after_import = status_kib("VmRSS");
    state.ResumeTiming();
    invoke("list_local_commit_graph", R"({"workspaceId":")" + workspace + R"("})");
    state.PauseTiming();
    const int64_t after_listing = status_kib("VmRSS");
    import_kib = static_cast<double>(after_import - before) / n;
    listing_kib = static_cast<double>(after_listing - after_import) / n;
    state.ResumeTiming();
  }
  state.counters["import_kib_per_commit"] = import_kib;
  state.counters["listing_kib_per_commit"] = listing_kib;
  state.counters["goal_met"] = import_kib <= 1.0 && import_kib + listing_kib <= 1.0;
}
BENCHMARK(BM_ImportResidentMemory)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
