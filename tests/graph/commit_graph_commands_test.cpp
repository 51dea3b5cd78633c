// The commit graph and snapshot cache commands through the dispatcher and the headless harness, as
// the page calls them, with the listing's slow line at 249 and 250 ms.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>

#include "db/store.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "support/invoke_session.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/stepping_clock.h"

namespace {

using common::Json;

using test_support::SteppingClock;

// A test calls `open` before `invoke` or `error`, since that is what gives the app its store and
// fills the command table. The step passed to it decides how long a listing appears to take.
class CommitGraphCommands : public ::testing::Test {
 public:
  void open(int64_t clock_step) {
    db::StoreOptions options;
    options.clock = std::make_shared<SteppingClock>(clock_step);
    app.manage(db::Store::open(dir / "data", options).value());
    page_commands::register_commit_graph_commands(table);
  }
  command_registry::Reply invoke(std::string_view name, const std::string& args) {
    return command_registry::invoke_and_wait(table, app, name, command_registry::Payload::parse(args).value());
  }
  // A success is wrapped together with its reply, so a failed comparison prints what the command
  // returned instead of just saying that it did not refuse.
  std::string error(std::string_view name, const std::string& args) {
    auto reply = invoke(name, args);
    return reply ? "<ok " + reply->dump() + ">" : reply.error();
  }

  // The order of these members matters: `app` is built from `dir.path()`, so `dir` must be
  // declared first, and it also outlives the app on destruction.
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path());
  command_registry::CommandTable table;
};

TEST_F(CommitGraphCommands, ArgumentsRepliesAndFailures) {
  open(1);
  // A record may come as an object, where fields can be left out, or as an array with all twelve
  // values in field order. Commit b uses the array form, with nulls for what it lacks. The reply
  // counts the commits.
  EXPECT_EQ(invoke("import_local_commits", R"({"workspaceId":"w","gitRef":null,"commits":[
                {"sha":"a","parents":[],"authoredAt":"2024-01-01T00:00:00Z","sourceKind":"agent"},
                ["b",["a"],"s",null,null,null,"2024-01-02",null,"n1",1,2,3]]})")
                .value(),
            2);
  // Each fault is reported against the top-level argument, even when it sits inside a record. The
  // duplicate case relies on `Payload` keeping both `sha` keys until the record is read. In the
  // last case `commits` is empty but valid, so the fault is found in `repoPath` alone.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"workspaceId":"w","commits":[{"parents":[]}]})",
       "invalid args `commits` for command `import_local_commits`: missing field `sha`"},
      {R"({"workspaceId":"w","commits":[["a",[]]]})",
       "invalid args `commits` for command `import_local_commits`: invalid length 2, expected struct "
       "LocalCommitImport with 12 elements"},
      {R"({"workspaceId":"w","commits":{}})",
       "invalid args `commits` for command `import_local_commits`: invalid type: map, expected a sequence"},
      {R"({"workspaceId":"w","commits":[{"sha":"a","parents":[],"sha":"b"}]})",
       "invalid args `commits` for command `import_local_commits`: duplicate field `sha`"},
      {R"({"workspaceId":"w","commits":[],"repoPath":3})",
       "invalid args `repoPath` for command `import_local_commits`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& [args, message] : refused) EXPECT_EQ(error("import_local_commits", args), message) << args;

  auto listed = invoke("list_local_commit_graph", R"({"workspaceId":"w"})");
  ASSERT_TRUE(listed) << listed.error();
  // Comparing the dumped text pins field order and nulls too. Commit a was given no `committedAt`
  // and takes its `authoredAt`, but b's missing `authoredAt` stays null. The null source kind of b
  // becomes "external", and its link to a exists because a arrived in the same batch.
  EXPECT_EQ(listed->dump(),
            R"({"commits":[{"sha":"a","subject":null,"authorName":null,"authorEmail":null,)"
            R"("authoredAt":"2024-01-01T00:00:00Z","committedAt":"2024-01-01T00:00:00Z","sourceKind":"agent",)"
            R"("producedByNodeId":null,"firstParentSha":null,"filesChangedCount":null,"totalAdditions":null,)"
            R"("totalDeletions":null},{"sha":"b","subject":"s","authorName":null,"authorEmail":null,)"
            R"("authoredAt":null,"committedAt":"2024-01-02","sourceKind":"external","producedByNodeId":"n1",)"
            R"("firstParentSha":"a","filesChangedCount":1,"totalAdditions":2,"totalDeletions":3}],)"
            R"("commitParents":[{"childSha":"b","parentSha":"a","parentIndex":0}],"commitObservations":[)"
            R"({"commitSha":"a","gitRef":null,"sourceKind":"agent","firstSeenAt":"2023-11-14T22:13:20.000Z",)"
            R"("lastSeenAt":"2023-11-14T22:13:20.000Z"},{"commitSha":"b","gitRef":null,"sourceKind":"external",)"
            R"("firstSeenAt":"2023-11-14T22:13:20.000Z","lastSeenAt":"2023-11-14T22:13:20.000Z"}]})");

  // Nothing dangles, so the repair reads nothing, whatever the path.
  EXPECT_EQ(invoke("repair_local_commit_graph", R"({"workspaceId":"w","repoPath":"/nonexistent","gitRef":null})")
                .value(),
            0);
  // Repair insists on `repoPath`, while the import at the top of this test succeeds without one.
  EXPECT_EQ(error("repair_local_commit_graph", R"({"workspaceId":"w","gitRef":null})"),
            "invalid args `repoPath` for command `repair_local_commit_graph`: command repair_local_commit_graph "
            "missing required key repoPath");

  // A workspace without a cached snapshot reads as null, not as an error, and the same holds again
  // after the delete below.
  EXPECT_EQ(invoke("read_graph_snapshot_cache", R"({"workspaceId":"w-1"})").value(), nullptr);
  EXPECT_EQ(invoke("write_graph_snapshot_cache", R"({"workspaceId":"w-1","contents":"{\"v\":2}"})").value(), nullptr);
  EXPECT_EQ(invoke("read_graph_snapshot_cache", R"({"workspaceId":"w-1"})").value(), "{\"v\":2}");
  // The workspace id becomes part of the file name, "w-1" giving `v2-w-1.json`. That is why an id
  // such as `../w`, which contains path parts, is refused further down.
  EXPECT_TRUE(std::filesystem::exists(app.dirs().data_dir / "graph-snapshots" / "v2-w-1.json"));
  EXPECT_EQ(invoke("delete_graph_snapshot_cache", R"({"workspaceId":"w-1"})").value(), nullptr);
  EXPECT_EQ(invoke("read_graph_snapshot_cache", R"({"workspaceId":"w-1"})").value(), nullptr);
  EXPECT_EQ(error("write_graph_snapshot_cache", R"({"workspaceId":"../w","contents":""})"),
            "Invalid workspace id for graph snapshot cache.");
  EXPECT_EQ(error("write_graph_snapshot_cache", R"({"workspaceId":"w"})"),
            "invalid args `contents` for command `write_graph_snapshot_cache`: command write_graph_snapshot_cache "
            "missing required key contents");
}

// The two steps sit on either side of the limit: a listing that appears to take 249 ms prints
// nothing, and one of 250 ms prints its line, so the limit itself counts as slow.
TEST_F(CommitGraphCommands, SlowListingLineFrom250Milliseconds) {
  for (int64_t step : {249, 250}) {
    SCOPED_TRACE(step);
    test_support::TempDir own;
    // Each pass needs its own app, table and store. The clock is fixed when a store opens, the new
    // table starts without the commands of the pass before, and an empty directory keeps the
    // counts in the line the same.
    app = test_support::make_test_app(own.path());
    table = {};
    db::StoreOptions options;
    options.clock = std::make_shared<SteppingClock>(step);
    app.manage(db::Store::open(own / "data", options).value());
    page_commands::register_commit_graph_commands(table);
    // Parent x is neither stored nor in the batch, so a gets no link to it. Only the link from b
    // to a remains, which gives `parents=1` beside two commits and two observations.
    ASSERT_EQ(invoke("import_local_commits", R"({"workspaceId":"w","commits":[{"sha":"a","parents":["x"]},{"sha":"b","parents":["a"]}]})")
                  .value(),
              2);

    testing::internal::CaptureStderr();
    auto listed = invoke("list_local_commit_graph", R"({"workspaceId":"w"})");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed) << listed.error();
    const std::string line =
        "[PERF][DB] list_local_commit_graph workspace=w commits=2 parents=1 observations=2 duration_ms=250\n";
    if (step == 249) {
      EXPECT_EQ(err.find("[PERF]"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(line), std::string::npos) << err;
      // The first and the last match being at the same place means there is exactly one.
      EXPECT_EQ(err.find("[PERF]"), err.rfind("[PERF]")) << "one line: " << err;
    }
  }
}

TEST(CommitGraphHarness, ImportListAndCacheThroughTheFrontDoor) {
  test_support::TempDir dir;
  test_support::InvokeSession session(dir / "data", {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}});
  // The list is parsed from text because nested braces holding key and value pairs would build an
  // object, not an array with one record.
  EXPECT_EQ(session.call("import_local_commits",
                         {{"workspaceId", "w"}, {"commits", Json::parse(R"([{"sha":"a","parents":[]}])")}}),
            1);
  EXPECT_EQ(session.call("list_local_commit_graph", {{"workspaceId", "w"}})["commits"][0]["sha"], "a");
  // The contents are not JSON, which shows that the cache returns the text as it was given,
  // without needing to understand it.
  session.call("write_graph_snapshot_cache", {{"workspaceId", "w"}, {"contents", "snapshot"}});
  EXPECT_EQ(session.call("read_graph_snapshot_cache", {{"workspaceId", "w"}}), "snapshot");
  EXPECT_EQ(session.finish(), 0) << session.stderr_text();
  // Checked after the session has finished, so the snapshot must outlast the process that wrote
  // it.
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "graph-snapshots" / "v2-w.json"));
}

}  // namespace
