// Workspace, thread and outbox store costs: the user's workspace listing (which first runs the
// legacy re-homing), a large thread listing, and one outbox enqueue.
#include <benchmark/benchmark.h>

#include <memory>

#include "db/outbox/outbox.h"
#include "db/store.h"
#include "db/workspaces/threads.h"
#include "db/workspaces/workspaces.h"
#include "support/temp_dir.h"

namespace {

// Runs one insert `count` times in a single transaction, with ?1 bound to "id-0", "id-1" and so
// on, and ?2 to the same number as an integer. A failing row ends the loop and is thrown as an
// exception, so no benchmark goes on to measure a partly seeded store.
void seed(db::Store& store, const std::string& sql_for_row, int count) {
  auto status = store.write([&](db::Tx& tx) -> Status {
    auto insert = TRY(tx.conn().prepare(sql_for_row));
    for (int i = 0; i < count; ++i) {
      // The statement is prepared once and reused; SQLite refuses new bindings on a statement that
      // has been stepped until it is reset.
      TRY(insert.reset());
      TRY(insert.bind_all("id-" + std::to_string(i), int64_t(i)));
      TRY(insert.run());
    }
    return {};
  });
  if (!status) throw std::runtime_error(status.error());
}

// Odd rows have cloud backup on under "acct"; even rows have it off and a NULL account, as the
// CASE has no ELSE. That splits the 200 rows in half, and the check in the loop expects both
// halves back.
void BM_ListLocalWorkspaces200(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  seed(*store,
       "INSERT INTO local_workspaces (id, user_id, name, local_repo_path, connection_status, created_at, updated_at, "
       "local_updated_at, cloud_backup_enabled, cloud_account_id) VALUES (?1, 'me', ?1, '/repo/' || ?1, 'connected', "
       "'c', 'u', ?2, ?2 % 2, CASE WHEN ?2 % 2 = 1 THEN 'acct' END)",
       200);
  // The listing takes a writing transaction, so the measured time includes opening and committing
  // one.
  for (auto _ : state) {
    auto rows = store->write(
        [](db::Tx& tx) { return db::workspaces::list_local_workspaces(tx, "me", std::string("acct")); });
    if (!rows || rows->size() != 200) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListLocalWorkspaces200)->Unit(benchmark::kMicrosecond);

// Statuses rotate by row number: 0 is active, 1 done, 2 archived, 3 active again. updated_at is
// padded to ten digits so that its text order matches the numeric order; unpadded, "100" would
// sort before "42".
void BM_ListThreadSessions5000(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  seed(*store,
       "INSERT INTO thread_sessions (id, workspace_id, title, status, created_at, updated_at, local_updated_at) "
       "VALUES (?1, 'w1', 'Thread ' || ?1, CASE ?2 % 3 WHEN 0 THEN 'active' WHEN 1 THEN 'done' ELSE 'archived' END, "
       "'c', printf('%010d', ?2), ?2)",
       5000);
  for (auto _ : state) {
    auto threads =
        store->read([](db::ReadTx& tx) { return db::workspaces::list_thread_sessions_for_workspace(tx, "w1"); });
    // All 5000 are expected, so the archived third has to be in the listing too.
    if (!threads || threads->size() != 5000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(threads);
  }
}
BENCHMARK(BM_ListThreadSessions5000)->Unit(benchmark::kMillisecond);

// Seeds the single workspace "id-0", with backup on and an account set, which the event and its
// payload both name. A call that succeeds but returns an empty key counts as a failure, so an
// iteration that queued nothing is not passed off as a fast one.
void BM_EnqueueSyncEvent(benchmark::State& state) {
  test_support::TempDir dir;
  auto store = db::Store::open(dir.path()).value();
  seed(*store,
       "INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at, "
       "cloud_backup_enabled, cloud_account_id) VALUES (?1, 'me', 'w', 'c', 'u', ?2, 1, 'acct')",
       1);
  const std::string payload = R"({"id":"id-0","name":"Renamed"})";
  for (auto _ : state) {
    auto key = store->write([&](db::Tx& tx) {
      return db::outbox::enqueue_local_sync_event(tx, std::string("id-0"), std::string("me"), "workspace", "id-0",
                                                  "workspace.update", payload, std::nullopt);
    });
    if (!key || !*key) state.SkipWithError("enqueue failed");
  }
}
BENCHMARK(BM_EnqueueSyncEvent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
