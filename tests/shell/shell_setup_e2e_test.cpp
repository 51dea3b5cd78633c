// The desktop application's start on a store a crashed process left behind: the set-up sequence
// runs in the real executable under the virtual display and reconciles the interrupted run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db/store.h"
#include "common/file_io.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace {

using test_support::read_text;

TEST(ShellSetup, DesktopStartReconcilesAnInterruptedRun) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test suite runs under xvfb-run)";
  test_support::TempDir dir;
  auto data = dir / "data" / "com.quillbay.quillbay";
  // Opening the store creates the tables in telemetry.db, and the insert below needs them.
  ASSERT_TRUE(db::Store::open(data));  // an existing store, as an earlier version left it
  // Only the ledger row is seeded. No 'node-1' is put into local_nodes, so the row read at the end
  // has to come from the application's own start.
  auto seeded = test_support::run_command(
      {"sqlite3", (data / "telemetry.db").string(),
       "INSERT INTO agent_run_ledger (run_id, assistant_node_id, workspace_id, status, phase, last_seq, started_at, "
       "updated_at) VALUES ('run-1', 'node-1', 'ws-1', 'running', 'running', 3, 1000, 1000);"});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;

  // T and APP arrive through the environment, and the exported folders keep the application inside
  // the temporary directory. XDG_DATA_HOME has to be the parent of the folder seeded above. The
  // loop ends at the log line or after 1200 polls of 0.1 s, about 120 s. `wait` after `kill` lets
  // the application finish before the database is read.
  std::string script = R"SH(
set -u
export HOME="$T" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache" QUILLBAY_LOG_DIR="$T/logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
exec dbus-run-session -- sh -c '
  "$APP" >"$T/app.out" 2>&1 & pid=$!
  i=0
  while [ $i -lt 1200 ]; do
    grep -q "total setup time" "$T/logs/backend.log" 2>/dev/null && break
    sleep 0.1; i=$((i+1))
  done
  kill $pid; wait $pid
' 2>/dev/null
)SH";
  // The exit status is not looked at: a start that never got through shows up in the log checks
  // below.
  test_support::run_command({"sh", "-c", script}, "", {{"T", dir.path().string()}, {"APP", QB_APP_PATH}});
  std::string backend = read_text(dir / "logs" / "backend.log");
  EXPECT_NE(backend.find("[Setup] Starting GTK setup"), std::string::npos) << backend << read_text(dir / "app.out");
  EXPECT_NE(backend.find("[AGENT_RECOVERY] event=startup_reconcile classified_needs_user_action count=1"),
            std::string::npos)
      << backend;
  auto row = test_support::run_command({"sqlite3", (data / "telemetry.db").string(),
                                        "SELECT status FROM agent_run_ledger WHERE run_id = 'run-1';"});
  // sqlite3 ends each row with a line feed, so a missing row would give empty text instead.
  EXPECT_EQ(row.out, "needs_user_action\n");
  auto node = test_support::run_command({"sqlite3", (data / "telemetry.db").string(),
                                         "SELECT status FROM local_nodes WHERE id = 'node-1';"});
  EXPECT_EQ(node.out, "failed\n");
}

}  // namespace
