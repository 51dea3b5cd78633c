// Cloud sync costs: the bootstrap snapshot of a large workspace against the plain reads of the same
// rows serialised the same way; the import of the server's messages (per payload cost should not
// grow with the batch); a push of 100 rows against a loopback server next to the same 100 requests
// without store work; and the due-row and next-retry queries, which must not grow with the outbox.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "app/async_runtime.h"
#include "common/json.h"
#include "db/outbox/push.h"
#include "db/store.h"
#include "db/workspaces/workspaces.h"
#include "support/http_file_server.h"
#include "support/temp_dir.h"
#include "sync/cloud_backup.h"
#include "sync/cloud_requests.h"
#include "sync/push.h"
#include "sync/server_import.h"

namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

// A pair is two node rows, so 10,000 pairs make 20,000 nodes. The observations are twice the
// commits, which gives each commit two.
constexpr int kPairs = 10'000, kCommits = 5'000, kObservations = 10'000;

// A payload of about 2 KB with some nesting, as a finished message's payload is.
std::string message_payload(const std::string& id, const std::string& role) {
  Json payload{{"id", id},
               {"role", role},
               {"content", std::string(1200, 'x')},
               {"status", "completed"},
               {"execution_data", {{"meta", {{"run_id", "run-" + id}, {"agent", "codex"}}},
                                   {"timeline", Json::array({{{"type", "thinking"}, {"text", std::string(400, 't')}},
                                                             {{"type", "tool_use"}, {"name", "shell"}}})}}}};
  return payload.dump();
}

// Fills workspace W within one write call. A failing statement leaves the lambda early through
// TRY, and the error is thrown at the end so that no benchmark goes on to measure a partly filled
// store.
void seed(db::Store& store) {
  auto status = store.write([&](db::Tx& tx) -> Status {
    TRY(tx.conn().exec("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at) "
                       "VALUES ('W', 'me', 'Big', '1', '1', 1)"));
    // The statement is prepared once and reused for all the nodes. SQLite refuses new bindings on
    // a statement that has been stepped and not reset, hence the reset before each bind_all.
    auto node = TRY(tx.conn().prepare(
        "INSERT INTO local_nodes (id, workspace_id, parent_id, role, content, status, payload_json, "
        "execution_data_json, prompt_tokens, created_at, updated_at, local_updated_at) "
        "VALUES (?1, 'W', ?2, ?3, 'final words', 'completed', ?4, ?5, 12, 'c', 'u', ?6)"));
    // Pair i is a user node without a parent and an assistant node below it. Their update times
    // are 2i and 2i + 1, so pair 3 gets 6 and 7 and the pairs keep their order when sorted by that
    // column.
    for (int i = 0; i < kPairs; ++i) {
      const std::string user = "u" + std::to_string(i), assistant = "a" + std::to_string(i);
      TRY(node.reset());
      TRY(node.bind_all(user, std::nullopt, "user", message_payload(user, "user"), std::nullopt, int64_t(2 * i)));
      TRY(node.run());
      TRY(node.reset());
      // The raw string is cut around the id: for a3 the stored text is
      // {"current_run_id":"run-a3","meta":{"k":1}}. The user row above binds null in this column.
      TRY(node.bind_all(assistant, user, "assistant", message_payload(assistant, "assistant"),
                        R"({"current_run_id":"run-)" + assistant + R"(","meta":{"k":1}})", int64_t(2 * i + 1)));
      TRY(node.run());
    }
    // The printf pads the index to five digits, so commit 42 gets 2024-01-01T00:00042. That is no
    // real time of day, but it sorts as text in commit order; unpadded, 10 would come before 9.
    auto commit = TRY(tx.conn().prepare(
        "INSERT INTO local_commits (workspace_id, sha, subject, author_name, author_email, committed_at, source_kind, "
        "first_parent_sha, files_changed_count, local_updated_at) VALUES ('W', ?1, 'Subject line', 'Ann', "
        "'ann@example.com', printf('2024-01-01T00:%05d', ?2), 'agent', ?3, 3, 1)"));
    auto parent = TRY(tx.conn().prepare(
        "INSERT INTO local_commit_parents (workspace_id, child_sha, parent_sha, parent_index, local_updated_at) "
        "VALUES ('W', ?1, ?2, 0, 1)"));
    // The commits form one straight line: c0 is the root and each later one has its predecessor as
    // first parent. For i = 0 the name "c-1" is built, but null is bound in its place.
    for (int i = 0; i < kCommits; ++i) {
      const std::string sha = "c" + std::to_string(i), previous = "c" + std::to_string(i - 1);
      TRY(commit.reset());
      TRY(commit.bind_all(sha, int64_t(i), i ? std::optional(previous) : std::nullopt));
      TRY(commit.run());
      // The root gets no row in the parents table, so 5,000 commits yield 4,999 parent rows.
      if (!i) continue;
      TRY(parent.reset());
      TRY(parent.bind_all(sha, previous));
      TRY(parent.run());
    }
    auto seen = TRY(tx.conn().prepare(
        "INSERT INTO local_commit_observations (workspace_id, commit_sha, git_ref, source_kind, first_seen_at, "
        "last_seen_at) VALUES ('W', ?1, ?2, 'agent', 1700000000, 1700000100)"));
    // The modulo walks the commits twice: c7 is seen at i = 7 on main and again at i = 5007 on
    // dev. The different ref tells the two rows apart.
    for (int i = 0; i < kObservations; ++i) {
      TRY(seen.reset());
      TRY(seen.bind_all("c" + std::to_string(i % kCommits), i < kCommits ? "refs/heads/main" : "refs/heads/dev"));
      TRY(seen.run());
    }
    return {};
  });
  if (!status) throw std::runtime_error(status.error());
}

// The floor: the same rows by plain SELECTs, each stored payload parsed and every row written into
// one compact JSON document, as the snapshot is.
Result<size_t> plain_reads_serialised(db::ReadTx& tx) {
  Json out = Json::object();
  Json pairs = Json::array();
  {
    // The join starts from the assistant rows and finds each one's user row through parent_id, so
    // one result row is one pair. Stored payloads are parsed instead of being embedded as strings,
    // so the floor also pays for the JSON parsing; text that fails to parse becomes null.
    auto stmt = TRY(tx.conn().prepare(
        "SELECT a.id, u.payload_json, a.payload_json, a.execution_data_json, a.status, a.content, a.prompt_tokens "
        "FROM local_nodes a JOIN local_nodes u ON u.id = a.parent_id WHERE a.workspace_id = 'W' AND a.role = 'assistant' "
        "ORDER BY a.local_updated_at"));
    while (TRY(stmt.step()))
      pairs.push_back(Json{{"userMessage", common::parse_json(stmt.text(1)).value_or(Json())},
                           {"assistantMessage", common::parse_json(stmt.text(2)).value_or(Json())},
                           {"finalize", {{"runId", stmt.text(0)},
                                         {"executionData", common::parse_json(stmt.text(3)).value_or(Json())},
                                         {"status", stmt.text(4)},
                                         {"finalContent", stmt.text(5)},
                                         {"promptTokens", stmt.int64(6)}}}});
  }
  // Moved, because copying thousands of parsed payloads would add work to the floor and flatter
  // the ratio.
  out["nodePairs"] = std::move(pairs);
  Json commits = Json::array();
  {
    // The LEFT JOIN keeps the root commit, whose parent column is null and turns into an empty
    // array. One row per commit relies on the seed's single parent; a commit with two parents
    // would come back as two rows.
    auto stmt = TRY(tx.conn().prepare(
        "SELECT c.sha, c.subject, c.author_name, c.author_email, c.committed_at, c.source_kind, c.files_changed_count, "
        "p.parent_sha FROM local_commits c LEFT JOIN local_commit_parents p ON p.workspace_id = c.workspace_id "
        "AND p.child_sha = c.sha WHERE c.workspace_id = 'W' ORDER BY c.committed_at, c.sha"));
    while (TRY(stmt.step()))
      commits.push_back(Json{{"sha", stmt.text(0)}, {"subject", stmt.text(1)}, {"authorName", stmt.text(2)},
                             {"authorEmail", stmt.text(3)}, {"committedAt", stmt.text(4)},
                             {"sourceKind", stmt.text(5)}, {"filesChangedCount", stmt.int64(6)},
                             {"parents", stmt.is_null(7) ? Json::array() : Json::array({stmt.text(7)})}});
  }
  Json observations = Json::array();
  {
    // SQLite turns the stored Unix seconds into ISO text here: 1700000000 becomes
    // 2023-11-14T22:13:20.000Z.
    auto stmt = TRY(tx.conn().prepare(
        "SELECT commit_sha, git_ref, source_kind, strftime('%Y-%m-%dT%H:%M:%fZ', first_seen_at, 'unixepoch'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', last_seen_at, 'unixepoch') FROM local_commit_observations "
        "WHERE workspace_id = 'W' ORDER BY commit_sha, git_ref, source_kind"));
    while (TRY(stmt.step()))
      observations.push_back(Json{{"commitSha", stmt.text(0)}, {"gitRef", stmt.text(1)}, {"sourceKind", stmt.text(2)},
                                  {"firstSeenAt", stmt.text(3)}, {"lastSeenAt", stmt.text(4)}});
  }
  out["commitGraph"] = Json{{"commits", std::move(commits)}, {"observations", std::move(observations)}};
  // Returning the size makes the serialised text a used result, and the caller can tell success
  // from failure by it.
  return common::to_compact(out).size();
}

// The snapshot interleaved with its floor; "ratio" is the snapshot's time over the floor's (goal
// <= 2), "payload_bytes" the size of the compact snapshot text.
void BM_BootstrapSnapshotOverPlainReads(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  seed(*store);
  // Two failures are possible: the read itself may fail, or it may succeed and find no row. Both
  // are ruled out here, which is what permits the double dereference in the snapshot below.
  auto workspace = store->read([](db::ReadTx& tx) { return db::workspaces::get_local_workspace_by_id(tx, "W"); });
  if (!workspace || !*workspace) throw std::runtime_error("no workspace");
  Clock::duration snapshot{}, floor{};
  size_t bytes = 0;
  bool snapshot_first = true;
  for (auto _ : state) {
    // Both results start as a valid 0 and are overwritten by the lambdas, whichever runs first.
    Result<size_t> text = 0, plain = 0;
    // Building the payload and writing it as compact text both happen within the read and within
    // the clock, just as the floor reads and serialises in one go.
    auto take_snapshot = [&] {
      auto t0 = Clock::now();
      text = store->read([&](db::ReadTx& tx) -> Result<size_t> {
        auto payload = TRY(cloud_sync::build_workspace_cloud_bootstrap_payload_locked(tx, **workspace, "snap", 1));
        return common::to_compact(payload).size();
      });
      // Each side keeps its own total, because the library's own iteration time covers both and
      // cannot yield a ratio.
      snapshot += Clock::now() - t0;
    };
    auto read_plain = [&] {
      auto t0 = Clock::now();
      plain = store->read([](db::ReadTx& tx) { return plain_reads_serialised(tx); });
      floor += Clock::now() - t0;
    };
    // The order swaps every round, so neither side always runs on a warmer cache.
    if (snapshot_first) take_snapshot(), read_plain();
    else read_plain(), take_snapshot();
    snapshot_first = !snapshot_first;
    // A failed read is reported here, and value_or keeps the next line from dereferencing an
    // error.
    if (!text || !plain) state.SkipWithError("snapshot failed");
    bytes = text.value_or(0);
  }
  // This divides the totals and does not average the ratios of single rounds: 600 ms against 400
  // ms gives 1.5.
  state.counters["ratio"] = std::chrono::duration<double>(snapshot) / std::chrono::duration<double>(floor);
  state.counters["snapshot_ms"] = std::chrono::duration<double, std::milli>(snapshot).count() / double(state.iterations());
  state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor).count() / double(state.iterations());
  state.counters["payload_bytes"] = double(bytes);
}
// With five rounds the snapshot goes first in rounds one, three and five, and the floor in the
// other two.
BENCHMARK(BM_BootstrapSnapshotOverPlainReads)->Unit(benchmark::kMillisecond)->Iterations(5);

// Hydrating n server messages into an empty workspace (fresh ids every iteration);
// "us_per_payload" should stay flat from 1,000 to 10,000.
void BM_HydrateServerMessages(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  const int64_t n = state.range(0);
  // Part of every id, so a later iteration does not repeat ids already stored. The store lives
  // through all iterations, so with 10,000 messages the third one starts with 20,000 already
  // imported.
  int64_t round = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    // Building the payloads is kept out of the library's time. The separate clock around the
    // import feeds the counter below.
    state.PauseTiming();
    std::vector<std::string> payloads;
    payloads.reserve(size_t(n));
    // Ids combine the round and the index, as in r2-999. The payloads all name the parent "p",
    // which is not one of them.
    for (int64_t i = 0; i < n; ++i) {
      const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      payloads.push_back(Json{{"id", id}, {"workspaceId", "W"}, {"role", "assistant"}, {"content", std::string(300, 'x')},
                              {"execution_data", {{"timeline", Json::array({{{"type", "thinking"}, {"text", "t"}}})}}},
                              {"parentId", "p"}, {"createdAt", "c"}}
                             .dump());
    }
    ++round;
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto added = cloud_sync::hydrate_local_nodes_from_server(*store, "W", payloads);
    spent += Clock::now() - t0;
    // The count must equal n, so a message that is skipped as already present or rejected fails
    // the run and does not pass as a fast one.
    if (!added || int64_t(*added) != n) state.SkipWithError("hydration failed");
  }
  // Divides by all messages of all iterations: 60 ms over three iterations of 1,000 is 20
  // microseconds each.
  state.counters["us_per_payload"] =
      std::chrono::duration<double, std::micro>(spent).count() / double(state.iterations() * n);
}
BENCHMARK(BM_HydrateServerMessages)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Adds the workspace with cloud backup switched on. The user "me" and the account "acct" are
// repeated in the outbox rows, the push request and the queries, so they have to be changed
// together.
void seed_backed_up_workspace(db::Store& store) {
  auto status = store.write([](db::Tx& tx) {
    return tx.conn().exec(
        "INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
        "cloud_backup_enabled, cloud_account_id) VALUES ('W', 'me', 'W', '1', '1', 1, 1, 'acct')");
  });
  if (!status) throw std::runtime_error(status.error());
}

// `count` outbox rows of W, `pending` of them pending and the rest synced, spread over 100 nodes.
void seed_outbox(db::Store& store, int64_t count, int64_t pending, int64_t first_id = 0) {
  // Ids, idempotency keys and node names are all derived from the running number: row 1042 becomes
  // e1042 with key k1042 on node n42. Separate calls on one store therefore need ranges that do
  // not overlap, which first_id provides.
  auto status = store.write([&](db::Tx& tx) -> Status {
    auto insert = TRY(tx.conn().prepare(
        "INSERT INTO local_sync_events (id, workspace_id, user_id, cloud_account_id, entity_type, entity_id, "
        "event_type, payload_json, idempotency_key, status, attempt_count, next_attempt_at, created_at, updated_at) "
        "VALUES ('e' || ?1, 'W', 'me', 'acct', 'node', 'n' || (?1 % 100), 'node.collapsed.set', "
        "'{\"collapsed\":true}', 'k' || ?1, ?2, 0, ?3, ?4, ?4)"));
    for (int64_t i = first_id; i < first_id + count; ++i) {
      TRY(insert.reset());
      // Counted from first_id, so the pending rows are the first of the range and also its oldest
      // by created_at.
      const bool waiting = i - first_id < pending;
      // A pending row gets the next attempt time 1, long past, so it is due at once; a synced row
      // gets null. Creation times rise by one per row and so are distinct.
      TRY(insert.bind_all(i, waiting ? "pending" : "synced", waiting ? std::optional<int64_t>(1) : std::nullopt,
                          int64_t(1'600'000'000) + i));
      TRY(insert.run());
    }
    return {};
  });
  if (!status) throw std::runtime_error(status.error());
}

// One push of 100 rows against a loopback server that answers at once, interleaved with the floor:
// the same 100 requests (same URL, headers and body) on one client without any store work.
// "ratio" is the push's time over the floor's (goal <= 1.5).
void BM_PushBatchOverBareRequests(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  seed_backed_up_workspace(*store);
  test_support::HttpFileServer server;
  // One route for each of the 100 node names seed_outbox can produce, so both sides find an answer
  // for every row.
  for (int i = 0; i < 100; ++i) server.route("/messages/n" + std::to_string(i), test_support::HttpRoute::answer(200, "{}"));
  // The push request below carries no address; the environment variable points the push at the
  // loopback server, while the bare side uses base_url directly.
  setenv("QUILLBAY_SERVER_URL", server.base_url().c_str(), 1);
  app::AsyncRuntime runtime(1);
  cloud_sync::CloudClientPool clients;
  // Like the client pool, this client outlives the rounds, so neither side has to create one
  // inside its timed part.
  auto client = cloud_sync::CloudHttpClient::create().value();
  const std::optional<std::string> body = R"({"collapsed":true})";
  Clock::duration pushing{}, bare{};
  int64_t round = 0;
  for (auto _ : state) {
    // Adds 100 fresh due rows outside both clocks, numbered 0 to 99, then 1000 to 1099 and so on.
    // Starts that are multiples of 100 put exactly one row on each of n0 to n99. The increment
    // happens here, so round is already 1 when the order is chosen and the push leads the first
    // round.
    seed_outbox(*store, 100, 100, 1'000 * round++);
    cloud_sync::PushRequest request;
    request.auth_token = "token";
    request.current_user_id = "me";
    request.cloud_account_id = "acct";
    request.limit = 100;
    Result<uint64_t> pushed = 0;
    auto push = [&] {
      auto t0 = Clock::now();
      pushed = cloud_sync::process_local_sync_events(runtime, *store, clients, request);
      pushing += Clock::now() - t0;
    };
    auto send_bare = [&] {
      auto t0 = Clock::now();
      // Sends one request after another and waits for each answer, so the floor is the time of 100
      // sequential round trips.
      for (int i = 0; i < 100; ++i) {
        auto sent = client->send("PATCH", server.base_url() + "/messages/n" + std::to_string(i),
                                 {{"Authorization", "Bearer token"}, {"Idempotency-Key", "dev:k:" + std::to_string(i)},
                                  {"Content-Type", "application/json"}},
                                 body, std::chrono::milliseconds(5000));
        if (!sent || sent->status != 200) state.SkipWithError("bare request failed");
      }
      bare += Clock::now() - t0;
    };
    // The order swaps every round, so neither side always follows the other's connection warm-up.
    if (round % 2) push(), send_bare();
    else send_bare(), push();
    // All 100 rows must have gone out; a partial push would look faster than it is. The message
    // depends on whether the push failed outright or merely fell short.
    if (!pushed || *pushed != 100) state.SkipWithError(pushed ? "push sent too few" : pushed.error().c_str());
  }
  state.counters["ratio"] = std::chrono::duration<double>(pushing) / std::chrono::duration<double>(bare);
  state.counters["push_ms"] = std::chrono::duration<double, std::milli>(pushing).count() / double(state.iterations());
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() / double(state.iterations());
}
// An even number of rounds lets each side go first ten times.
BENCHMARK(BM_PushBatchOverBareRequests)->Unit(benchmark::kMillisecond)->Iterations(20);

// The due rows (a full batch of 100) and the next retry time with 1,000 pending rows among
// range(0) rows; the time per call should be the same at 10,000 and 100,000 rows.
void BM_DueRowsAndNextRetry(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  seed_backed_up_workspace(*store);
  // The pending rows stay at 1,000 while the synced ones grow from 9,000 to 99,000, so a rise in
  // time between the two sizes comes from rows the queries should pass over.
  seed_outbox(*store, state.range(0), 1'000);
  for (auto _ : state) {
    // With 1,000 rows due and a limit of 100, each call returns a full batch at either size, which
    // keeps the work per call comparable.
    auto due = store->read([](db::ReadTx& tx) {
      return db::outbox::list_due_local_sync_events(tx, "me", "acct", std::nullopt, std::nullopt, 100);
    });
    auto next = store->read([](db::ReadTx& tx) { return db::outbox::get_next_local_sync_retry_at(tx, "me", "acct"); });
    // The retry time has to be present as well as read without error, since pending rows with an
    // attempt time exist throughout.
    if (!due || due->size() != 100 || !next || !*next) state.SkipWithError("queries failed");
    benchmark::DoNotOptimize(due);
  }
}
// No iteration count is fixed: the loop only reads, so the library can repeat it as often as it
// likes on unchanged rows.
BENCHMARK(BM_DueRowsAndNextRetry)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
