/*
 * Checks the workspace and thread commands from the caller's side, at two levels. The first test
 * invokes them in process through a command table and compares the error texts for malformed or
 * incomplete arguments. The second writes a whole session of JSON requests, one per line, to a
 * separate program and matches the replies by id. There the requests build on one another: the
 * workspace must exist before it is renamed or given a thread.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "db/telemetry_db.h"
#include "db/workspace_commands.h"
#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using common::Json;

TEST(WorkspaceCommands, ArgumentsAreReadStrictly) {
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path());
  // Commands are handed the app rather than a database, so the opened store is attached to the app
  // before the first call.
  app.manage(db::TelemetryDb::open(dir / "data").value());
  command_registry::CommandTable table;
  db::register_workspaces_commands(table);
  // Folds a reply into one string, with "<ok>" for success, so both outcomes can be compared in
  // the same way.
  auto error = [&](std::string_view name, const char* args) {
    auto reply = command_registry::invoke_and_wait(table, app, name, command_registry::Payload::parse(args).value());
    return reply ? std::string("<ok>") : reply.error();
  };
  EXPECT_EQ(error("local_first_create_workspace", R"({"request":{"currentUserId":"u"}})"),
            "invalid args `request` for command `local_first_create_workspace`: missing field `workspaceId`");
  EXPECT_EQ(error("local_first_reconnect_workspace", R"({"request":7})"),
            "invalid args `request` for command `local_first_reconnect_workspace`: invalid type: integer `7`, "
            "expected struct LocalWorkspaceMutationRequest");
  // These arguments are well formed, so the refusal comes from the command itself and lacks the
  // "invalid args" wrapper.
  EXPECT_EQ(error("local_first_create_workspace", R"({"request":{"workspaceId":"w","currentUserId":"u"}})"),
            "Local repo path is required.");
  // A missing top-level argument is worded differently from a missing field inside a request or
  // payload object.
  EXPECT_EQ(error("local_first_rename_workspace", R"({"workspaceId":"w","currentUserId":"u"})"),
            "invalid args `name` for command `local_first_rename_workspace`: command local_first_rename_workspace "
            "missing required key name");
  EXPECT_EQ(error("local_first_create_thread_session",
                  R"({"currentUserId":"u","payload":{"id":"t","workspaceId":"w","status":"active"}})"),
            "invalid args `payload` for command `local_first_create_thread_session`: missing field `source`");
  EXPECT_EQ(error("local_first_delete_thread_session", R"({"currentUserId":"u","workspaceId":"w","threadId":"t"})"),
            "Thread session not found.");
  // A null account id is accepted as a value.
  EXPECT_EQ(error("list_local_workspaces", R"({"currentUserId":"u","activeCloudAccountId":null})"), "<ok>");
}

TEST(WorkspaceCommands, HarnessRunsAWorkspaceAndItsThreads) {
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "repo");
  const auto& home = test_support::use_hermetic_git_env();
  std::string session;
  // dump() without an indent stays on one line, which the line-based session needs; the newline
  // ends the request.
  auto line = [&](int id, const char* cmd, Json args) {
    session += Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
  };
  line(1, "local_first_create_workspace",
       {{"request", {{"workspaceId", "w1"}, {"currentUserId", "me"}, {"localRepoPath", repo.path().string()}}}});
  line(2, "local_first_rename_workspace", {{"workspaceId", "w1"}, {"currentUserId", "me"}, {"name", " Renamed "}});
  // "x" is not a known status; the reply below shows it stored as "active".
  line(3, "local_first_create_thread_session",
       {{"currentUserId", "me"}, {"payload", {{"id", "t1"}, {"workspaceId", "w1"}, {"status", "x"}, {"source", "flow"}}}});
  line(4, "list_thread_sessions", {{"workspaceId", "w1"}});
  line(5, "local_first_delete_thread_session", {{"currentUserId", "me"}, {"workspaceId", "w1"}, {"threadId", "t1"}});
  line(6, "list_local_workspaces", {{"currentUserId", "me"}, {"activeCloudAccountId", nullptr}});
  // Runs as another user against a workspace owned by "me", so it must be refused.
  line(7, "local_first_rename_workspace", {{"workspaceId", "w1"}, {"currentUserId", "you"}, {"name", "x"}});

  auto run = test_support::run_command({QB_INVOKE_PATH, "--data-dir", (dir / "data").string(), "--session"}, session,
                                       {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}, {"HOME", home.string()}});
  // The exit code is 0 although request 7 is refused: a failed command is a reply, not a failure
  // of the process.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::map<int, Json> replies;
  std::istringstream lines(run.out);
  for (std::string text; std::getline(lines, text);) {
    Json reply = Json::parse(text);
    // Replies are keyed by id rather than by position, and output lines without a numeric id are
    // skipped. Each line must still be JSON, or parse() throws.
    if (reply.contains("id") && reply["id"].is_number()) replies[reply["id"].get<int>()] = reply;
  }
  // The command reports the resolved folder, so the expected path is resolved too; a temporary
  // directory may itself lie behind a symbolic link.
  const std::string folder = std::filesystem::canonical(repo.path()).string();
  EXPECT_EQ(replies[1]["ok"]["localRepoPath"], folder) << replies[1].dump();
  // No name was sent, so the workspace took the last part of its folder's path.
  EXPECT_EQ(replies[1]["ok"]["name"], "repo");
  EXPECT_EQ(replies[2]["ok"]["name"], "Renamed");
  EXPECT_EQ(replies[3]["ok"]["status"], "active");
  EXPECT_EQ(replies[4]["ok"].size(), 1u);
  EXPECT_EQ(replies[5]["ok"], nullptr);
  ASSERT_EQ(replies[6]["ok"].size(), 1u);
  EXPECT_EQ(replies[6]["ok"][0]["nameDirty"], true);
  EXPECT_EQ(replies[7]["error"], "Workspace not found for active account.");
}

}  // namespace
