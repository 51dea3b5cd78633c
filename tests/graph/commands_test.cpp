// The graph commands through the dispatcher and through the headless harness, as the page calls
// them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "db/store.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "support/git_repo.h"
#include "support/invoke_session.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/stepping_clock.h"

namespace {

using common::Json;

// Every call here runs against a real store in a temporary directory, so a refusal can come from
// reading the arguments or from the command itself. Refusals while reading arguments begin with
// "invalid args" and name the argument and the command, while the command's own refusals are plain
// sentences. The texts are compared whole, so a change of wording fails here.
TEST(WorkspaceCommands, ArgumentsAreReadStrictly) {
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path());
  app.manage(db::Store::open(dir / "data").value());
  command_registry::CommandTable table;
  page_commands::register_graph_commands(table);
  // Success and failure collapse into one string, so a command that unexpectedly succeeds shows up
  // as "<ok>" against the expected message. The `.value()` after parsing concerns the test's own
  // JSON and is not part of what is checked.
  auto error = [&](std::string_view name, const char* args) {
    auto reply = command_registry::invoke_and_wait(table, app, name, command_registry::Payload::parse(args).value());
    return reply ? std::string("<ok>") : reply.error();
  };
  // A field missing inside a struct is reported against the outer argument `request`, naming the
  // field. Compare the rename case below, where a missing top-level argument gets the "missing
  // required key" wording instead.
  EXPECT_EQ(error("local_first_create_workspace", R"({"request":{"currentUserId":"u"}})"),
            "invalid args `request` for command `local_first_create_workspace`: missing field `workspaceId`");
  EXPECT_EQ(error("local_first_reconnect_workspace", R"({"request":7})"),
            "invalid args `request` for command `local_first_reconnect_workspace`: invalid type: integer `7`, "
            "expected struct LocalWorkspaceMutationRequest");
  // `localRepoPath` may be absent as far as argument reading goes, so this request is decoded and
  // then refused by the command, without the "invalid args" prefix.
  EXPECT_EQ(error("local_first_create_workspace", R"({"request":{"workspaceId":"w","currentUserId":"u"}})"),
            "Local repo path is required.");
  EXPECT_EQ(error("local_first_rename_workspace", R"({"workspaceId":"w","currentUserId":"u"})"),
            "invalid args `name` for command `local_first_rename_workspace`: command local_first_rename_workspace "
            "missing required key name");
  EXPECT_EQ(error("local_first_create_thread_session",
                  R"({"currentUserId":"u","payload":{"id":"t","workspaceId":"w","status":"active"}})"),
            "invalid args `payload` for command `local_first_create_thread_session`: missing field `source`");
  // These arguments are complete, and the refusal comes from looking up a thread that the empty
  // store does not hold.
  EXPECT_EQ(error("local_first_delete_thread_session", R"({"currentUserId":"u","workspaceId":"w","threadId":"t"})"),
            "Thread session not found.");
  // An explicit null is accepted for `activeCloudAccountId`, and a store without workspaces is
  // still a success.
  EXPECT_EQ(error("list_local_workspaces", R"({"currentUserId":"u","activeCloudAccountId":null})"), "<ok>");
}

// One session carries the whole sequence, and the order matters: the thread needs the workspace,
// and the final listing looks for the mark that the earlier rename left.
TEST(WorkspaceCommands, HarnessRunsAWorkspaceAndItsThreads) {
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "repo");
  const auto& home = test_support::use_hermetic_git_env();
  test_support::InvokeSession session(dir / "data",
                                      {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}, {"HOME", home.string()}});

  const Json created = session.call(
      "local_first_create_workspace",
      {{"request", {{"workspaceId", "w1"}, {"currentUserId", "me"}, {"localRepoPath", repo.path().string()}}}});
  // The reply holds the resolved path, so the expected side is made canonical too. Without that, a
  // temporary directory reached through a symbolic link would fail the comparison.
  EXPECT_EQ(created["localRepoPath"], std::filesystem::canonical(repo.path()).string()) << created.dump();
  // The request gives no name, so the workspace takes the last part of the repository path, here
  // "repo".
  EXPECT_EQ(created["name"], "repo");
  EXPECT_EQ(session.call("local_first_rename_workspace",
                         {{"workspaceId", "w1"}, {"currentUserId", "me"}, {"name", " Renamed "}})["name"],
            "Renamed");
  // The status "x" is sent on purpose: the reply must say "active", so the caller's value is not
  // simply echoed.
  const Json thread = session.call(
      "local_first_create_thread_session",
      {{"currentUserId", "me"}, {"payload", {{"id", "t1"}, {"workspaceId", "w1"}, {"status", "x"}, {"source", "flow"}}}});
  EXPECT_EQ(thread["status"], "active");
  EXPECT_EQ(session.call("list_thread_sessions", {{"workspaceId", "w1"}}).size(), 1u);
  EXPECT_EQ(session.call("local_first_delete_thread_session",
                         {{"currentUserId", "me"}, {"workspaceId", "w1"}, {"threadId", "t1"}}),
            nullptr);
  const Json workspaces =
      session.call("list_local_workspaces", {{"currentUserId", "me"}, {"activeCloudAccountId", nullptr}});
  ASSERT_EQ(workspaces.size(), 1u);
  // The rename above sets this flag, and the listing shows that it was stored with the workspace.
  EXPECT_EQ(workspaces[0]["nameDirty"], true);
  // `call_raw` hands back the reply with its `error` field, which lets a refusal be examined. The
  // workspace exists but belongs to "me", so for "you" it counts as not found.
  EXPECT_EQ(session.call_raw("local_first_rename_workspace",
                             {{"workspaceId", "w1"}, {"currentUserId", "you"}, {"name", "x"}})["error"],
            "Workspace not found for active account.");
  EXPECT_EQ(session.finish(), 0) << session.stderr_text();
}

// A clock that moves 300 ms on every read, so that a listing appears to take that long.
using test_support::SteppingClock;

// The expected 300 ms is exactly one step of the clock, so the listing must take its start and end
// times from two neighbouring reads. One more read between them would make the line say 600.
TEST(NodeCommands, ListingThroughTheDispatcherWithItsSlowLine) {
  test_support::TempDir dir;
  db::StoreOptions options;
  // The clock is handed over in the options because the store must have it when it opens.
  options.clock = std::make_shared<SteppingClock>();
  auto store = db::Store::open(dir.path(), options).value();
  app::AppHandle app = test_support::make_test_app(dir.path());
  app.manage(store);
  command_registry::CommandTable table;
  page_commands::register_graph_commands(table);
  auto invoke = [&](std::string_view name, const char* args) {
    return command_registry::invoke_and_wait(table, app, name, command_registry::Payload::parse(args).value());
  };

  EXPECT_EQ(invoke("upsert_local_node", R"({"workspaceId":"w1","nodeId":"n1","payload":"{\"role\":\"user\"}"})")
                .value(),
            nullptr);
  // Here `payload` is a string, as the argument requires, but the JSON inside it is a list. It
  // therefore passes argument reading and is refused by the check on the node's content. The next
  // call sends a bare object and fails one stage earlier.
  auto refused = invoke("upsert_local_node", R"({"workspaceId":"w1","nodeId":"n1","payload":"[]"})");
  EXPECT_EQ(refused.error(), "Invalid local node payload: invalid type: sequence, expected a map");
  EXPECT_EQ(invoke("upsert_local_node", R"({"workspaceId":"w1","nodeId":"n1","payload":{}})").error(),
            "invalid args `payload` for command `upsert_local_node`: invalid type: map, expected a string");

  // Capture starts after the upserts, so the text searched below comes from the listing alone.
  testing::internal::CaptureStderr();
  auto listed = invoke("list_local_nodes", R"({"workspaceId":"w1"})");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // Keys are gathered in the order the reply holds them and compared as a list, so this pins the
  // order of the fields as well as their names.
  std::vector<std::string> keys;
  for (auto& [key, value] : listed->at(0).items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "workspaceId", "controlledByNodeId", "payload", "syncStatus",
                                            "finalizedAt", "serverAckAt", "retryAttempt", "nextRetryAt",
                                            "lastUploadError"}));
  // The newline at the end of the pattern matters: without it, a duration of 3000 would match as
  // well.
  EXPECT_NE(err.find("[PERF][DB] list_local_nodes workspace=w1 rows=1 duration_ms=300\n"), std::string::npos) << err;
}

// Each `run` starts the harness anew on the same data directory, so the listing can only find the
// node if the first run left it on disk.
TEST(NodeCommands, HarnessWritesAndListsNodes) {
  test_support::TempDir dir;
  auto run = [&](const char* command, const char* args) {
    return test_support::run_command({QB_INVOKE_PATH, "--data-dir", dir.path().string(), command, args}, "",
                                     {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}});
  };
  auto written = run("upsert_local_node", R"({"workspaceId":"w1","nodeId":"n1","payload":"{\"b\":1,\"a\":2}"})");
  ASSERT_EQ(written.exit_code, 0) << written.out << written.err;
  auto listed = run("list_local_nodes", R"({"workspaceId":"w1"})");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  Json rows = Json::parse(listed.out);
  ASSERT_EQ(rows.size(), 1u);
  // The row's payload is itself JSON text, hence the second parse. Comparing parsed values ignores
  // key order, and the four null keys, which the caller never sent, are added when the node is
  // written.
  EXPECT_EQ(Json::parse(rows[0]["payload"].get<std::string>()),
            Json::parse(R"({"a":2,"b":1,"controlledByNodeId":null,"controlled_by_node_id":null,"threadId":null,
                            "thread_id":null})"));
  EXPECT_EQ(rows[0]["syncStatus"], "local_only");
}

// The steps share one store and build on each other: node b is tagged, moved into a thread,
// deleted, and finally its whole workspace is deleted. Reordering them changes what the later
// calls find.
TEST(GraphEditCommands, EachCommandReadsItsArgumentsAndRepliesThroughTheDispatcher) {
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path());
  app.manage(db::Store::open(dir / "data").value());
  command_registry::CommandTable table;
  page_commands::register_graph_commands(table);
  auto call = [&](std::string_view name, Json args) {
    return command_registry::invoke_and_wait(table, app, name, command_registry::Payload::parse(args.dump()).value());
  };
  const Json me = {{"workspaceId", "w1"}, {"currentUserId", "me"}};
  // Works on a copy of `me`, so no call's extras leak into the next. If a key appears in both, the
  // one from `extra` wins.
  auto with = [&](Json extra) {
    Json args = me;
    args.update(extra);
    return args;
  };
  ASSERT_TRUE(call("upsert_local_node", {{"workspaceId", "w1"}, {"nodeId", "a"}, {"payload", R"({"role":"user"})"}}));
  // Node b hangs under a, which lets the later steps show that acting on b leaves its parent out.
  ASSERT_TRUE(call("upsert_local_node",
                   {{"workspaceId", "w1"}, {"nodeId", "b"}, {"payload", R"({"role":"user","parentId":"a"})"}}));

  auto tags = call("local_first_update_node_tags", with({{"nodeId", "b"}, {"tags", {"x"}}, {"action", "add"}}));
  ASSERT_TRUE(tags) << tags.error();
  // This command replies with the node's payload as JSON text, not as an object, so the tags are
  // reached only after parsing.
  EXPECT_TRUE(tags->is_string());
  EXPECT_EQ(Json::parse(tags->get<std::string>())["tags"], Json::array({"x"}));
  // The arguments are well formed, but b never received a highlight, so there is nothing with the
  // id "h" to delete.
  auto highlight = call("local_first_update_node_highlight",
                        with({{"nodeId", "b"}, {"action", "delete"}, {"highlightJson", R"({"id":"h"})"}}));
  ASSERT_FALSE(highlight);
  EXPECT_EQ(highlight.error(), "Highlight not found.");
  auto collapsed = call("local_first_set_node_collapsed", with({{"nodeId", "b"}, {"collapsed", "yes"}}));
  ASSERT_FALSE(collapsed);
  EXPECT_TRUE(collapsed.error().starts_with("invalid args `collapsed` for command `local_first_set_node_collapsed`"))
      << collapsed.error();

  auto converted = call("convert_subgraph_to_thread",
                        with({{"rootNodeId", "b"}, {"idempotencyKey", "k"}, {"targetThreadId", "t"}}));
  ASSERT_TRUE(converted) << converted.error();
  // Only b moves: the conversion takes the root it is given and does not climb to its parent a.
  EXPECT_EQ((*converted)["movedNodeIds"], common::OrderedJson::array({"b"}));
  EXPECT_EQ((*converted)["thread"]["source"], "converted_subgraph");
  EXPECT_EQ((*converted)["thread"]["title"], nullptr) << "a root without content gives a thread without title";

  auto branch = call("local_first_delete_branch", with({{"rootNodeId", "b"}}));
  ASSERT_TRUE(branch) << branch.error();
  EXPECT_EQ((*branch)["eventType"], "node.delete");
  auto roots = call("list_local_deleted_node_roots", {{"workspaceId", "w1"}});
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ((*roots)[0]["nodeId"], "b");
  auto workspace = call("local_first_delete_workspace", me);
  ASSERT_TRUE(workspace) << workspace.error();
  EXPECT_EQ((*workspace)["eventType"], "workspace.delete");
  // `Json::object()` is sent as `{}`, whereas a default `Json` would be sent as `null`.
  auto ids = call("list_local_deleted_workspace_ids", Json::object());
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids->dump(), R"(["w1"])");
}

}  // namespace
