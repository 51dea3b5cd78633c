// A message becoming a committed agent run, driven only through `quillbay-invoke --session`, with
// the real Codex app-server and Claude agent SDK installed by the application's own runtime install
// from a loopback release host, and model servers of the test's own (a Responses API stand-in for
// Codex, a Messages API stand-in for Claude, both on free loopback ports) as the only model
// endpoints.
//
// The suite shares one data folder (the runtimes install once per process) and one private keyring
// (SecretServiceDaemon); each test has its own repository at base commit P, HOME, XDG folders,
// TMPDIR, log folder, workspace, thread and login profiles, and its own stand-ins.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "scripts/model_server.h"
#include "support/git_repo.h"
#include "support/invoke_session.h"
#include "support/real_runtime_host.h"
#include "support/secret_service_daemon.h"
#include "support/temp_dir.h"

namespace e2e {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

inline constexpr const char* kUser = "me";
inline constexpr const char* kCodexKey = "sk-mock-codex";
inline constexpr const char* kClaudeKey = "sk-ant-api03-mock-claude-key-0123456789";

// The structured answer the Codex turn asks the model for, as the model writes it.
inline std::string structured_answer(const std::string& final_response, const Json& subject, const Json& label) {
  return common::to_compact(Json{{"final_response", final_response},
                                 {"commit_subject", subject},
                                 {"commit_body", nullptr},
                                 {"ai_label", label},
                                 {"thread_title", nullptr}});
}

// One message's ids: request, run, user node and assistant node.
struct Message {
  std::string request_id, run_id, user_node, assistant_node;
  explicit Message(const std::string& name)
      : request_id("composer:" + name), run_id("run-" + name), user_node("user-" + name), assistant_node("agent-" + name) {}
};

class EndToEnd : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test_support::RealRuntimeHost> host;
  static inline std::unique_ptr<test_support::TempDir> shared;
  // One Messages API stand-in for the suite (the Claude profile names its address); each test sets
  // what it answers.
  static inline std::unique_ptr<model_server::ModelServer> anthropic;
  static inline std::mutex claude_mutex;
  static inline model_server::Handler claude_handler;
  static inline std::string codex_profile_id, claude_profile_id;
  static inline bool codex_ready = false, claude_ready = false;

  static void SetUpTestSuite() {
    host = std::make_unique<test_support::RealRuntimeHost>();
    host->serve();
    shared = std::make_unique<test_support::TempDir>();
    anthropic = std::make_unique<model_server::ModelServer>([](const model_server::Request& r) {
      std::lock_guard lock(claude_mutex);
      return claude_handler ? claude_handler(r) : model_server::messages_error(500, "api_error", "no answer set");
    });
  }
  static void TearDownTestSuite() {
    anthropic.reset();
    shared.reset();
    host.reset();
  }

  void SetUp() override {
    if (!host->skip_reason().empty()) GTEST_SKIP() << host->skip_reason();
    ASSERT_TRUE(host->failure().empty()) << host->failure();
    keyring = &test_support::SecretServiceDaemon::shared();
    ASSERT_TRUE(keyring->running());
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    repo.emplace(dir / "repo");
    repo->write("README.md", "base\n");
    base_commit = repo->commit_all("base");
    repo_path = fs::canonical(repo->path()).string();
    claude_seen = anthropic->requests().size();
    for (const char* sub : {"home/.codex", "home/.config", "home/.cache", "home/.local/share", "home/.local/state", "tmp", "logs"})
      fs::create_directories(dir / sub);
  }

  void TearDown() override {
    // An adapter group a crashed harness left behind, and that the next start did not stop, is
    // stopped by its id.
    for (pid_t group : adapter_groups) ::kill(-group, SIGKILL);
  }

  fs::path home() const { return dir / "home"; }
  fs::path data_dir() const { return shared->path() / "data"; }

  // The harness's environment: the private folders, the keyring's bus, the runtime host's
  // manifest, and no model credentials of the outside world.
  std::map<std::string, std::string> harness_env() const {
    return {{"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"XDG_DATA_HOME", (home() / ".local/share").string()},
            {"XDG_STATE_HOME", (home() / ".local/state").string()},
            {"TMPDIR", (dir / "tmp").string()},
            {"QUILLBAY_LOG_DIR", (dir / "logs").string()},
            {"DBUS_SESSION_BUS_ADDRESS", keyring->bus_address()},
            {"QUILLBAY_RUNTIME_MANIFEST", host->manifest().string()},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            // An account check starts node and the agent's runtime, which on a busy machine can
            // take longer than the twelve seconds a user's check gets.
            {"QUILLBAY_ACCOUNT_CHECK_SECONDS", "150"},
            {"CODEX_HOME", ""},
            {"OPENAI_API_KEY", ""},
            {"CODEX_API_KEY", ""},
            {"ANTHROPIC_API_KEY", ""},
            {"ANTHROPIC_AUTH_TOKEN", ""},
            {"ANTHROPIC_BASE_URL", ""},
            {"IS_SANDBOX", ""}};
  }

  std::unique_ptr<test_support::InvokeSession> open_session() {
    return std::make_unique<test_support::InvokeSession>(data_dir(), harness_env());
  }

  // $HOME/.codex/config.toml: Codex talks to the stand-in at base_url with the profile's key.
  void write_codex_config(const std::string& base_url) const {
    std::ofstream(home() / ".codex/config.toml") << "model = \"mock-model\"\n"
                                                 << "model_provider = \"mock\"\n"
                                                 << "[model_providers.mock]\n"
                                                 << "name = \"mock\"\n"
                                                 << "base_url = \"" << base_url << "\"\n"
                                                 << "wire_api = \"responses\"\n"
                                                 << "env_key = \"OPENAI_API_KEY\"\n";
  }

  // The workspace (no cloud backup) on the test's repository and its thread.
  void create_workspace(test_support::InvokeSession& session) {
    workspace_id = "ws-" + name;
    thread_id = "thread-" + name;
    Json workspace = session.call("local_first_create_workspace",
                                  {{"request", {{"workspaceId", workspace_id}, {"currentUserId", kUser}, {"localRepoPath", repo_path}}}});
    ASSERT_EQ(workspace.value("id", ""), workspace_id) << workspace.dump();
    Json thread = session.call("local_first_create_thread_session",
                               {{"currentUserId", kUser},
                                {"payload", {{"id", thread_id}, {"workspaceId", workspace_id}, {"status", "active"}, {"source", "user"}}}});
    ASSERT_EQ(thread.value("id", ""), thread_id) << thread.dump();
  }

  // Saves a profile and returns its id.
  std::string save_profile(test_support::InvokeSession& session, const Json& request) {
    Json saved = session.call("upsert_login_profile", {{"request", request}});
    return saved.is_object() ? saved.value("id", "") : "";
  }
  // The suite's two key profiles, saved by the first test that needs them (the store refuses a
  // second profile with the same key) and checked until ready.
  std::string codex_profile(test_support::InvokeSession& session) {
    if (codex_profile_id.empty())
      codex_profile_id =
          save_profile(session, {{"provider", "codex"}, {"displayName", "Codex key"}, {"authType", "codex_api_key"}, {"secret", kCodexKey}});
    return ready_profile(session, codex_profile_id, codex_ready);
  }
  std::string claude_profile(test_support::InvokeSession& session) {
    if (claude_profile_id.empty())
      claude_profile_id = save_profile(session, {{"provider", "claude"},
                                                 {"displayName", "Claude key"},
                                                 {"authType", "claude_api_key"},
                                                 {"secret", kClaudeKey},
                                                 {"config", {{"anthropic_base_url", anthropic->base_url()}}}});
    return ready_profile(session, claude_profile_id, claude_ready);
  }
  // The id once its check said "ready", else empty. A check that ran out of time on a loaded
  // machine ("unknown_error", whose message asks to try again) is tried again, twice at most.
  std::string ready_profile(test_support::InvokeSession& session, const std::string& id, bool& ready) {
    if (id.empty()) return "";
    for (int attempt = 0; !ready && attempt < 3; ++attempt) {
      const std::string status = check_readiness(session, id, attempt < 2);
      ready = status == "ready";
      if (status != "unknown_error") break;
    }
    return ready ? id : "";
  }

  // What the suite's Messages API stand-in answers during this test.
  void answer_claude_with(model_server::Handler handler) {
    std::lock_guard lock(claude_mutex);
    claude_handler = std::move(handler);
  }
  // The Messages API requests of this test.
  std::vector<model_server::Request> claude_requests() const {
    auto all = anthropic->requests();
    return std::vector<model_server::Request>(all.begin() + static_cast<std::ptrdiff_t>(std::min(claude_seen, all.size())), all.end());
  }

  // Starts the profile's readiness check and returns the status it settles on; a status other than
  // "ready" fails the test with the stored message, unless it is an "unknown_error" that may be
  // tried again.
  std::string check_readiness(test_support::InvokeSession& session, const std::string& profile_id, bool may_retry = false) {
    const size_t before = session.lines().size();
    session.call("check_login_profile_readiness", {{"profileId", profile_id}});
    size_t index = 0;
    Json settled = session.wait_for_line(
        "the readiness check of profile " + profile_id + " to settle",
        [&](const Json& line) {
          if (index++ < before) return false;
          return line.value("event", "") == "login-profiles:changed" && line["payload"].value("profileId", "") == profile_id &&
                 line["payload"].value("status", "") != "checking";
        },
        240s);  // past the account check's own time (harness_env)
    const std::string status = settled.is_null() ? "" : settled["payload"].value("status", "");
    if (status != "ready" && !(may_retry && status == "unknown_error")) {
      // The stored message says why, the back-end log how the check went: shown by the failing
      // expectation's caller.
      for (const Json& p : session.call("list_login_profiles", Json::object()))
        if (p.value("id", "") == profile_id) ADD_FAILURE() << "profile " << profile_id << ": " << p.dump();
      ADD_FAILURE() << "the checks in the back-end log:\n" << log_lines_with("readiness");
    }
    return status;
  }

  // The lines of the harness's back-end log that hold text.
  std::string log_lines_with(std::string_view text) const {
    std::ifstream log(dir / "logs" / "backend.log");
    std::string found;
    for (std::string line; std::getline(log, line);)
      if (line.find(text) != std::string::npos) found += line + "\n";
    return found;
  }

  // The page's launch request for a first message in the thread.
  Json launch_request(const Message& m, const std::string& agent, const std::string& profile_id, const std::string& prompt,
                      const std::string& permission_mode, const std::optional<std::string>& model) const {
    Json request{{"requestId", m.request_id},
                 {"runId", m.run_id},
                 {"workspaceId", workspace_id},
                 {"threadId", thread_id},
                 {"baseCommit", base_commit},
                 {"userNodeId", m.user_node},
                 {"assistantNodeId", m.assistant_node},
                 {"userPrompt", prompt},
                 {"agentType", agent},
                 {"permissionMode", permission_mode},
                 {"loginProfileId", profile_id},
                 {"currentUserId", kUser},
                 {"userNode",
                  {{"id", m.user_node},
                   {"role", "user"},
                   {"workspaceId", workspace_id},
                   {"threadId", thread_id},
                   {"content", prompt},
                   {"execution_data", Json::object()}}},
                 {"assistantNode",
                  {{"id", m.assistant_node},
                   {"role", "assistant"},
                   {"parentId", m.user_node},
                   {"workspaceId", workspace_id},
                   {"threadId", thread_id},
                   {"execution_data", {{"meta", {{"from_page", true}}}}}}}};
    if (model) request["model"] = *model;
    return request;
  }

  // The stored node payload, null when there is none.
  Json node(test_support::InvokeSession& session, const std::string& node_id) {
    Json rows = session.call("list_local_nodes", {{"workspaceId", workspace_id}});
    for (const Json& row : rows.is_array() ? rows : Json::array()) {
      Json payload = row;
      if (row.contains("payload") && row["payload"].is_string()) payload = Json::parse(row["payload"].get<std::string>(), nullptr, false);
      else if (row.contains("payloadJson") && row["payloadJson"].is_string())
        payload = Json::parse(row["payloadJson"].get<std::string>(), nullptr, false);
      if (payload.is_object() && payload.value("id", "") == node_id) return payload;
      if (row.value("id", "") == node_id) return payload;
    }
    ADD_FAILURE() << "no node " << node_id << " among " << rows.dump().substr(0, 2000);
    return nullptr;
  }

  // The state every completed run ends in: ledger "completed"/"cleaned" and the node "completed"
  // with an output commit (empty when a check failed).
  struct CompletedRun {
    Json ledger, node;
    std::string commit;
  };
  CompletedRun expect_completed_run(test_support::InvokeSession& session, const std::string& node_id) {
    CompletedRun run;
    run.ledger = session.call("get_agent_run_ledger", {{"assistantNodeId", node_id}});
    EXPECT_EQ(run.ledger["status"], "completed") << run.ledger.dump();
    EXPECT_EQ(run.ledger["phase"], "cleaned") << run.ledger.dump();
    run.node = node(session, node_id);
    EXPECT_EQ(run.node["status"], "completed") << run.node.dump();
    run.commit = run.node.is_object() ? run.node.value("output_commit_sha", "") : "";
    EXPECT_FALSE(run.commit.empty()) << run.node.dump();
    return run;
  }

  // The run's journal: seq 1..N with N the ledger's last_seq, every payload a JSON object.
  void expect_gap_free_journal(test_support::InvokeSession& session, const Message& m) {
    Json ledger = session.call("get_agent_run_ledger", {{"assistantNodeId", m.assistant_node}});
    Json events = session.call("replay_agent_run_events", {{"runId", m.run_id}});
    ASSERT_TRUE(ledger.is_object() && events.is_array()) << ledger.dump();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(ledger["lastSeq"].get<int64_t>(), static_cast<int64_t>(events.size()));
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["seq"].get<int64_t>(), static_cast<int64_t>(i + 1)) << events[i].dump();
      const Json payload = Json::parse(events[i]["payload"].get<std::string>(), nullptr, false);
      EXPECT_TRUE(payload.is_object()) << events[i].dump();
    }
  }

  // git in the test's repository: the trimmed output, whatever the exit status.
  std::string git(const std::vector<std::string>& args) const {
    std::string out = repo->try_git(args).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  test_support::TempDir dir;
  test_support::SecretServiceDaemon* keyring = nullptr;
  std::string name;
  std::optional<test_support::GitRepo> repo;
  std::string repo_path, base_commit, workspace_id, thread_id;
  std::vector<pid_t> adapter_groups;
  size_t claude_seen = 0;
};

}  // namespace e2e
