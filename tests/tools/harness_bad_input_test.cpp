// The harness against what it did not make: rows another program or an older build left in the
// store, values far larger than any real one, folders it cannot create, and files an earlier
// version left readable by others.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/json.h"
#include "support/failed_start.h"
#include "support/git_repo.h"
#include "support/invoke_session.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

class HarnessBadInput : public ::testing::Test {
 protected:
  test_support::CommandResult invoke(const fs::path& data, std::vector<std::string> args,
                                     const fs::path& logs) const {
    std::vector<std::string> argv{QB_INVOKE_PATH, "--data-dir", data.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_command(argv, {}, {{"QUILLBAY_LOG_DIR", logs.string()}, {"HOME", dir_.path().string()}});
  }
  test_support::CommandResult invoke(std::vector<std::string> args) const {
    return invoke(data(), std::move(args), logs());
  }
  void sql(const std::string& script) const {
    auto ran = test_support::run_command({"sqlite3", (data() / "telemetry.db").string(), script});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
  }
  std::string backend_log() const { return common::read_file_bytes(logs() / "backend.log").value_or(""); }
  std::map<std::string, std::string> env() const {
    return {{"QUILLBAY_LOG_DIR", logs().string()}, {"HOME", dir_.path().string()}};
  }
  fs::path data() const { return dir_ / "data"; }
  fs::path logs() const { return dir_ / "logs"; }
  test_support::TempDir dir_;
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// A BLOB or NULL where text belongs costs only its own row: the start goes on, the listings and
// settings show everything else, and each skipped row is logged once with its key.
TEST_F(HarnessBadInput, OneBadRowNeverStopsTheStartOrHidesAListing) {
  auto first = invoke({"get_local_identity", "{}"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string user = common::parse_json(first.out).value()["localUserId"];
  sql("INSERT INTO local_workspaces (id, user_id, name, created_at, updated_at, local_updated_at) VALUES "
      "('w-good', '" + user + "', 'good', 't', 't', 2), ('w-bad', '" + user + "', X'00ff', 't', 't', 1);"
      "INSERT INTO local_nodes (id, workspace_id, role, created_at, updated_at, local_updated_at) VALUES "
      "('n-good', 'w-good', 'user', 't', 't', 1), (NULL, 'w-good', 'user', 't', 't', 1), "
      "(X'aa', 'w-good', 'user', 't', 't', 1);"
      "INSERT INTO session_kv VALUES ('s', 'k', X'00', 1, 1);"
      "INSERT INTO local_app_kv VALUES ('orchestration_user_templates', X'00', 1, 1);"
      // A run whose journal start-up replays: one event's payload is a BLOB.
      "INSERT INTO agent_run_ledger (run_id, assistant_node_id, status, phase, started_at, updated_at) VALUES "
      "('r1', 'a1', 'running', 'streaming', 1, 1);"
      "INSERT INTO agent_run_events (run_id, assistant_node_id, seq, event_type, payload, timestamp) VALUES "
      "('r1', 'a1', 1, 'message_delta', X'7b7d', 1), "
      "('r1', 'a1', 2, 'stop', '{\"type\":\"stop\",\"provider_status\":\"completed\"}', 1);");

  test_support::InvokeSession session(data(), env());
  for (int twice = 0; twice < 2; ++twice) {
    Json workspaces = session.call("list_local_workspaces", {{"currentUserId", user}});
    ASSERT_EQ(workspaces.size(), 1u) << workspaces;
    EXPECT_EQ(workspaces[0]["id"], "w-good");
    Json nodes = session.call("list_local_nodes", {{"workspaceId", "w-good"}});
    ASSERT_EQ(nodes.size(), 1u) << nodes;
    EXPECT_EQ(nodes[0]["nodeId"], "n-good");
  }
  EXPECT_EQ(session.call("kv_get", {{"sessionId", "s"}, {"key", "k"}}), Json(nullptr));
  EXPECT_EQ(session.call("get_orchestration_user_templates", Json::object()), Json(nullptr));
  Json journal = session.call("replay_agent_run_events", {{"runId", "r1"}});
  ASSERT_EQ(journal.size(), 1u) << journal;
  EXPECT_EQ(journal[0]["seq"], 2);
  EXPECT_EQ(session.finish(), 0) << session.stderr_text();

  const std::string log = backend_log();
  EXPECT_EQ(count_of(log, "[STORE] event=row.skipped table=local_workspaces key=\"w-bad\" err=Invalid column type "
                          "Blob at index: 1, name: name"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "[STORE] event=row.skipped table=local_nodes key=NULL"), 1u) << log;
  EXPECT_EQ(count_of(log, "[STORE] event=row.skipped table=local_nodes key=BLOB of 1 bytes"), 1u) << log;
  EXPECT_EQ(count_of(log, "[STORE] event=row.skipped table=agent_run_events key=\"r1\" seq 1"), 1u) << log;
}

// However large the value, the error that quotes it stays short, and names the start of it.
TEST_F(HarnessBadInput, ErrorsQuoteOnlyTheBeginningOfWhatTheyWereGiven) {
  test_support::InvokeSession session(data(), env());
  const std::string huge(10 << 20, 'x');
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"stop_agent", {{"sessionId", huge}}},
           {"resolve_ref_tip", {{"repoPath", dir_.path().string()}, {"gitRef", huge}}},
           {"no_such_command_" + huge, Json::object()},
       }) {
    Json reply = session.call_raw(command, args);
    ASSERT_TRUE(reply.contains("error")) << command.substr(0, 40);
    const std::string error = reply["error"];
    EXPECT_LT(error.size(), 1000u) << error.substr(0, 300);
    EXPECT_NE(error.find(std::string(150, 'x')), std::string::npos) << error.substr(0, 300);
    EXPECT_NE(error.find("\u2026"), std::string::npos) << error.substr(0, 300);
  }
  EXPECT_EQ(session.finish(), 0) << session.stderr_text().substr(0, 2000);
}

// A folder the application cannot make is named with the operation, not left as a bare OS text.
TEST_F(HarnessBadInput, AFolderThatCannotBeMadeIsNamedInTheError) {
  std::ofstream(dir_ / "a-file") << "x";
  auto data_under_file = invoke(dir_ / "a-file" / "data", {"get_local_identity", "{}"}, logs());
  EXPECT_EQ(data_under_file.exit_code, 1);
  EXPECT_TRUE(test_support::ends_with_failure_then_shutdown(
      data_under_file.err, "Failed to setup app: Could not create the data folder " +
                               (dir_ / "a-file" / "data").string() + ": Not a directory (os error 20)"))
      << data_under_file.err;
  auto logs_under_file = invoke(data(), {"get_local_identity", "{}"}, dir_ / "a-file" / "logs");
  EXPECT_EQ(logs_under_file.exit_code, 1);
  EXPECT_TRUE(test_support::ends_with_failure_then_shutdown(
      logs_under_file.err, "Failed to setup app: Could not create the log folder " +
                               (dir_ / "a-file" / "logs").string() + ": Not a directory (os error 20)"))
      << logs_under_file.err;
}

// The store and the logs hold prompts and agent output: only their owner reads them, on a new
// installation and on one an earlier version left open.
TEST_F(HarnessBadInput, TheApplicationsFoldersAndFilesArePrivate) {
  const fs::path cache = data() / "cache";
  auto fresh = invoke({"get_local_identity", "{}"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  auto expect_private = [&] {
    EXPECT_EQ(mode_of(data()), 0700u);
    EXPECT_EQ(mode_of(cache), 0700u);
    EXPECT_EQ(mode_of(logs()), 0700u);
    EXPECT_EQ(mode_of(data() / "telemetry.db"), 0600u);
    EXPECT_EQ(mode_of(logs() / "backend.log"), 0600u);
  };
  expect_private();

  for (const fs::path& folder : {data(), cache}) fs::permissions(folder, fs::perms(0755));
  for (const fs::path& file : {data() / "telemetry.db", logs() / "backend.log"}) fs::permissions(file, fs::perms(0644));
  std::ofstream(logs() / "frontend.log.1") << "old";
  fs::permissions(logs() / "frontend.log.1", fs::perms(0644));
  auto again = invoke({"get_local_identity", "{}"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  expect_private();
  EXPECT_EQ(mode_of(logs() / "frontend.log.1"), 0600u);
}

// A repository can commit a link where a skill's SKILL.md belongs: one to /dev/zero, or one
// through the kernel's process links to a file of the machine's, is passed over unread with a log
// line naming it, and the listing answers with the other skills.
TEST_F(HarnessBadInput, ASkillFileLinkedToADeviceIsPassedOverAndTheOtherSkillsListed) {
  test_support::GitRepo repo(dir_ / "repo");
  repo.write(".agents/skills/good/SKILL.md", "---\nname: good\ndescription: Does good.\n---\n");
  std::ofstream(dir_ / "elsewhere.md") << "---\nname: elsewhere\ndescription: Not the repository's.\n---\n";
  const std::map<std::string, std::string> links = {{"zero", "/dev/zero"},
                                                    {"root", "/proc/self/root" + (dir_ / "elsewhere.md").string()}};
  for (const auto& [folder, target] : links) {
    fs::create_directories(repo / ".agents/skills" / folder);
    fs::create_symlink(target, repo / ".agents/skills" / folder / "SKILL.md");
  }
  repo.commit_all("skills");
  ASSERT_EQ(repo.git({"ls-files", "-s", ".agents/skills/zero/SKILL.md"}).substr(0, 6), "120000") << "committed as a link";

  auto listed = invoke({"list_provider_skills",
                        Json{{"providers", {"codex"}}, {"repoPath", repo.path().string()}}.dump()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  Json skills = common::parse_json(listed.out).value_or(Json());
  ASSERT_TRUE(skills.is_array()) << listed.out;
  ASSERT_EQ(skills.size(), 1u) << skills;
  EXPECT_EQ(skills[0]["name"], "good");
  EXPECT_EQ(skills[0]["description"], "Does good.");
  for (const auto& [folder, target] : links)
    EXPECT_NE(backend_log().find("[PROVIDER_SKILLS] event=skill_file_skipped path=" +
                                 (repo / ".agents/skills" / folder / "SKILL.md").string() +
                                 " err=the path is not a regular file"),
              std::string::npos)
        << folder << ": " << backend_log();
}

}  // namespace
