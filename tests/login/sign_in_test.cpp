// The provider sign-ins with stand-in tools installed through the normal install path from a
// loopback release host: the Codex device-code sign-in (code, no code, failure, kill) and the
// Claude setup-token sign-in under a real pseudo-terminal (token, rejection, exit, time-out,
// expiry, deletion). The stand-ins write what they saw into a folder the test reads.
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include "login/account_checks.h"
#include "login/claude_setup_login.h"
#include "login/claude_token_acceptance.h"
#include "login/codex_device_login.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "login/keyring_credential_vault.h"
#include "login/login_profiles_startup.h"
#include "login/profile_lifecycle.h"
#include "profiles_fixture.h"
#include "process/child_groups.h"
#include "runtime_env/test_archives.h"
#include "support/eventually.h"
#include "support/fake_programs.h"
#include "support/http_file_server.h"
#include "process/stop_gate.h"

namespace {

namespace fs = std::filesystem;
using login_profiles::LoginProfile;

const std::string kSignInToken = "sk-ant-oat01-" + std::string(40, 'a');

// The Codex stand-in: prints the device prompt (or not) as FAKE_CODEX says.
constexpr const char* kFakeCodex = R"(#!/bin/sh
printf '%s\n' "$*" > "$FAKE_OUT/codex-args"
printf '%s\n' "$CODEX_HOME" > "$FAKE_OUT/codex-home"
case "$FAKE_CODEX" in
code)
  printf 'Welcome to Codex\nOpen the page and enter this one-time code\n\n   \033[1mABCD-EFGHI\033[0m  \r\n'
  printf '  {"tokens":{"access_token":"at-0123456789"}}\n' > "$CODEX_HOME/auth.json"
  exit 0;;
nocode) printf 'Enter this one-time code\n\n'; exit 1;;
fail) printf 'one-time code (expires in 15 minutes)\nWXYZ-1\n'; exit 1;;
killed) printf 'one-time code\nWXYZ-2\n'; kill -9 $$;;
helper)
  printf 'one-time code\nHELP-1\n'
  printf '  {"tokens":{"access_token":"at-0123456789"}}\n' > "$CODEX_HOME/auth.json"
  sleep 300 &
  exit 0;;
wait) printf 'one-time code\nWAIT-1\n'; exec sleep 300;;
esac
)";

// The Claude stand-in: runs inside the pseudo-terminal; FAKE_CLAUDE picks its dialogue.
constexpr const char* kFakeClaude = R"(#!/bin/sh
echo $$ > "$FAKE_OUT/claude-pid"
printf '%s\n' "$1" > "$FAKE_OUT/claude-arg"
stty size > "$FAKE_OUT/size"
xdg-open "https://claude.ai/oauth/from-tool"; echo $? > "$FAKE_OUT/opener-status"
printf 'Browser open failed. Visit https://claude.ai/oauth/authorize?code=true&state=xyzhttps://evil.example/oauth\n'
case "$FAKE_CLAUDE" in
early) printf 'sk-ant-oat01-%s\n' "$FAKE_TAIL"; exec sleep 60;;
wait) exec sleep 60;;
quit) exit 4;;
esac
printf 'Paste code here: '
read code
printf 'got %s\n' "$code" > "$FAKE_OUT/code"
case "$FAKE_CLAUDE" in
token) printf 'Your setup token:\n\033[32msk-ant-oat01-%s\033[0m\n' "$FAKE_TAIL"; exec sleep 60;;
reject) printf 'OAuth Error: Invalid code sk-ant-api03-%s\n' "$FAKE_TAIL"; exec sleep 60;;
exitnow) exit 5;;
silent) printf 'Thinking about it\n'; exec sleep 60;;
esac
)";

// The Claude adapter in its readiness mode, for the smoke check.
constexpr const char* kFakeAdapter = R"([ "$1" = "--readiness-check" ] || exit 9
printf '%s\n' "$CLAUDE_CODE_OAUTH_TOKEN" > "$FAKE_OUT/smoke-token"
if [ -n "$FAKE_SMOKE_FAIL" ]; then echo "Invalid bearer $CLAUDE_CODE_OAUTH_TOKEN" >&2; exit 1; fi
echo '{"status":"ready","message":"ok"}'
)";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file's text once something is in it (a child writes it on its own time).
std::string eventual_text(const fs::path& path) {
  test_support::eventually([&] { return !read_text(path).empty(); });
  return read_text(path);
}

bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class SignIn : public login_test::ProfilesFixture {
 protected:
  static inline std::unique_ptr<test_support::TempDir> host;
  static inline std::unique_ptr<test_support::HttpFileServer> server;

  // One release host per test process: a Codex and a Claude SDK install holding the stand-ins. The
  // process reads its manifest once, so it names the host before any install.
  static void SetUpTestSuite() {
    host = std::make_unique<test_support::TempDir>();
    server = std::make_unique<test_support::HttpFileServer>();
    using namespace test_archives;
    common::Json components = common::Json::object();
    auto publish = [&](const std::string& component, const std::vector<Entry>& entries) {
      const fs::path archive = host->path() / (component + ".tar.gz");
      write_tar_gz(archive, entries);
      test_support::HttpRoute route;
      route.file = archive;
      server->route("/" + component + ".tar.gz", route);
      const fs::path stage = host->path() / ("tree-" + component);
      fs::create_directories(stage);
      ASSERT_TRUE(runtime_archive::unpack_runtime_archive_file(archive, stage));
      components[component] = {
          {"version", "1.0.0"},
          {"platforms",
           {{"linux-x86_64",
             {{"url", server->base_url() + "/" + component + ".tar.gz"},
              {"sha256", file_sha256(archive)},
              {"treeSha256", runtime_archive::install_tree_sha256(stage, {}).value()}}}}}};
    };
    publish("codex", {test_archives::dir("bin"), exe("bin/codex", kFakeCodex)});
    publish("claude-sdk", {file("node_modules/@anthropic-ai/claude-agent-sdk/sdk.mjs", "export {};\n"),
                           exe("node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude", kFakeClaude)});
    const fs::path manifest = host->path() / "runtime-manifest.json";
    std::ofstream(manifest) << common::Json{{"schema", 1}, {"components", components}}.dump();
    ::setenv("QUILLBAY_RUNTIME_MANIFEST", manifest.c_str(), 1);
  }
  static void TearDownTestSuite() {
    server.reset();
    host.reset();
  }

  void SetUp() override {
    ProfilesFixture::SetUp();
    ::setenv("FAKE_OUT", out.path().c_str(), 1);
    ::setenv("FAKE_TAIL", std::string(40, 'a').c_str(), 1);
    ::unsetenv("FAKE_SMOKE_FAIL");
    // A recording xdg-open on PATH: the device page lands here, and the Claude tool's own call would
    // too if the login shim did not come first on its PATH.
    test_support::write_script(out / "bin", "xdg-open", "printf '%s\\n' \"$1\" >> \"$FAKE_OUT/opened\"");
    path.emplace(out / "bin");
    // The app again, on a clock the test moves (the expiry of a pending Claude sign-in).
    app::AppOptions options;
    options.dirs = platform::app_dirs_under(dir.path());
    options.worker_threads = 2;
    options.clock = app_clock;
    options.event_sink = [this](std::string_view event, const common::Json& payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(event), payload);
    };
    app.emplace(std::move(options));
    app->manage(store);
    app->manage(std::make_shared<login_profiles::KeyringOverride>(login_profiles::KeyringOverride{&keyring}));
    app->manage(std::make_shared<login_profiles::ProfileLifecycle>(login_profiles::account_check_lifecycle(store)));
    const fs::path adapter = test_support::write_script(out / "adapter", "adapter.sh", kFakeAdapter);
    app->manage(std::make_shared<login_profiles::AccountCheckOverrides>(login_profiles::AccountCheckOverrides{
        [adapter](const app::AppHandle&, std::string_view) -> Result<std::vector<std::string>> {
          return std::vector<std::string>{"/bin/sh", adapter.string()};
        }}));
    login_profiles::ClaudeLoginTimings timings;
    timings.submit_pause = std::chrono::milliseconds(100);
    // Long enough for a stand-in on a busy machine to answer the code; the silent stand-in waits it out.
    timings.token_wait = std::chrono::seconds(10);
    timings.token_interval = std::chrono::milliseconds(50);
    app->manage(std::make_shared<login_profiles::ClaudeLoginTimingsOverride>(login_profiles::ClaudeLoginTimingsOverride{timings}));
    page_commands::register_login_commands(table);
  }
  void TearDown() override {
    login_profiles::stop_pending_claude_login("cl");
    ProfilesFixture::TearDown();
  }

  LoginProfile stored(const std::string& id) {
    return store->read([&](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, id); }).value();
  }
  // The profile once it has left "checking" (the Codex finisher settles it on its own thread).
  LoginProfile settled(const std::string& id) {
    LoginProfile p;
    test_support::eventually([&] {
      p = stored(id);
      return p.status != "checking";
    });
    return p;
  }
  std::vector<std::string> statuses_emitted(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : recorded_events())
      if (name == "login-profiles:changed" && payload.value("profileId", "") == id) out.push_back(payload["status"]);
    return out;
  }
  // The statuses emitted for the profile once `last` is among them: the Codex finisher emits its
  // event after the store write that settled() sees.
  std::vector<std::string> statuses_emitted_through(const std::string& id, const std::string& last) {
    std::vector<std::string> out;
    test_support::eventually([&] {
      out = statuses_emitted(id);
      return std::find(out.begin(), out.end(), last) != out.end();
    });
    return out;
  }
  pid_t claude_pid() { return std::atoi(read_text(out / "claude-pid").c_str()); }
  // Whether the process has gone (a stopped sign-in tool is reaped on its own time).
  bool gone(pid_t pid) { return test_support::eventually([&] { return !process_alive(pid); }); }

  Result<login_profiles::CodexLoginStart> connect_codex(const std::string& mode) {
    ::setenv("FAKE_CODEX", mode.c_str(), 1);
    return login_profiles::connect_codex_login_profile_blocking(*app, store, "cx");
  }
  Result<login_profiles::ClaudeOAuthLoginStart> connect_claude(const std::string& mode) {
    ::setenv("FAKE_CLAUDE", mode.c_str(), 1);
    return login_profiles::connect_claude_oauth_login_profile_blocking(*app, *store, "cl");
  }
  Result<LoginProfile> submit(const std::string& code) {
    return login_profiles::submit_claude_oauth_login_code_blocking(*app, *store, "cl", code);
  }
  Result<LoginProfile> poll() { return login_profiles::poll_claude_oauth_login(*app, *store, "cl"); }
  // Polls while the sign-in is still "checking"; the last poll's answer.
  Result<LoginProfile> poll_until_settled() {
    std::optional<Result<LoginProfile>> polled;
    test_support::eventually([&] {
      polled = poll();
      return !*polled || (*polled)->status != "checking";
    });
    return std::move(*polled);
  }

  test_support::TempDir out;
  std::optional<test_support::PathPrefix> path;
  std::shared_ptr<common::ManualClock> app_clock = std::make_shared<common::ManualClock>(1'700'000'000'000);
  command_registry::CommandTable table;
};

TEST_F(SignIn, CodexDeviceCodeOpensTheFixedPageAndTheFinisherStoresTheLogin) {
  saved(request("codex", "codex_chatgpt_session", {}, "cx"));
  auto started = connect_codex("code");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(login_profiles::to_json(*started).dump(),
            R"({"profileId":"cx","deviceUrl":"https://auth.openai.com/codex/device","deviceCode":"ABCD-EFGHI"})");
  EXPECT_EQ(eventual_text(out / "opened"), "https://auth.openai.com/codex/device\n");
  EXPECT_EQ(read_text(out / "codex-args"), "-c cli_auth_credentials_store=\"file\" login --device-auth\n");
  EXPECT_EQ(read_text(out / "codex-home"), (dir.path() / "cache/login-profiles/cx/codex-home").string() + "\n");

  const LoginProfile p = settled("cx");
  EXPECT_EQ(p.status, "ready");
  EXPECT_EQ(p.status_message, "Codex account connected.");
  EXPECT_EQ(item("cx"), R"({"tokens":{"access_token":"at-0123456789"}})");
  EXPECT_EQ(statuses_emitted_through("cx", "ready"), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_EQ(login_test::backend_log_text().find("at-0123456789"), std::string::npos);
}

TEST_F(SignIn, CodexFailuresReachTheCallerAndTheStoredStatus) {
  struct Case {
    const char* mode;
    std::string reply;  // the code, or "error: " and the command's error
    std::string stored;
  } cases[] = {
      {"nocode", "error: Codex did not print a device login code.", "Codex login exited with status exit status: 1."},
      {"fail", "WXYZ-1", "Codex login exited with status exit status: 1."},
      {"killed", "WXYZ-2", "Codex login exited with status signal: 9 (SIGKILL)."},
  };
  saved(request("codex", "codex_chatgpt_session", {}, "cx"));
  for (const auto& c : cases) {
    auto started = connect_codex(c.mode);
    EXPECT_EQ(started ? started->device_code : "error: " + started.error(), c.reply) << c.mode;
    const LoginProfile p = settled("cx");
    EXPECT_EQ(p.status, "error") << c.mode;
    EXPECT_EQ(p.status_message, c.stored) << c.mode;
    EXPECT_FALSE(item("cx")) << c.mode;
  }
}

// The tool exits after the sign-in while a process it started still holds its output: the tool is
// reaped and its sign-in stored all the same (the process is given up on after a short linger).
TEST_F(SignIn, CodexSignInEndsWhenTheToolExitsWhileAHelperHoldsItsOutput) {
  saved(request("codex", "codex_chatgpt_session", {}, "cx"));
  auto started = connect_codex("helper");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->device_code, "HELP-1");
  const LoginProfile p = settled("cx");
  EXPECT_EQ(p.status, "ready") << p.status_message.value_or("");
  EXPECT_EQ(item("cx"), R"({"tokens":{"access_token":"at-0123456789"}})");
}

// The application's shutdown ends the tool: that says nothing about the sign-in, so the profile
// stays "checking" (the next start resets it) instead of "error".
TEST_F(SignIn, CodexSignInEndedByTheShutdownWritesNoVerdict) {
  saved(request("codex", "codex_chatgpt_session", {}, "cx"));
  auto started = connect_codex("wait");
  ASSERT_TRUE(started) << started.error();
  app->stop_services();
  EXPECT_GE(child_groups::end_child_process_groups(), 1u);
  const std::string ended = "event=codex_login_ended_by_shutdown profile_id=cx";
  EXPECT_TRUE(test_support::eventually([&] { return login_test::backend_log_text().find(ended) != std::string::npos; }));
  EXPECT_EQ(stored("cx").status, "checking");
  EXPECT_EQ(statuses_emitted("cx"), (std::vector<std::string>{"checking"}));
}

TEST_F(SignIn, ConnectRefusesProfilesThatDoNotSignIn) {
  saved(request("codex", "codex_api_key", "sk-proj-0123456789abcdef", "key"));
  saved(request("claude", "claude_api_key", "sk-ant-api03-0123456789abcdef", "ck"));
  auto codex = login_profiles::connect_codex_login_profile_blocking(*app, store, "key");
  EXPECT_EQ(codex.error(), "Connect is only supported for managed Codex ChatGPT session profiles.");
  auto claude = login_profiles::connect_claude_oauth_login_profile_blocking(*app, *store, "ck");
  EXPECT_EQ(claude.error(), "Connect is only supported for Claude subscription profiles.");
  EXPECT_EQ(stored("key").status, "unchecked");
  EXPECT_EQ(stored("ck").status, "unchecked");
  EXPECT_FALSE(fs::exists(out / "codex-args"));
}

TEST_F(SignIn, ClaudeCodeSubmittedUnderATerminalGivesAStoredTriedToken) {
  saved(request("claude", "claude_oauth", {}, "cl"));
  auto started = connect_claude("token");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(login_profiles::to_json(*started).dump(),
            R"({"profileId":"cl","loginUrl":"https://claude.ai/oauth/authorize?code=true&state=xyz"})");
  EXPECT_EQ(read_text(out / "size"), "60 400\n");
  EXPECT_EQ(read_text(out / "claude-arg"), "setup-token\n");
  EXPECT_EQ(read_text(out / "opener-status"), "0\n");
  EXPECT_FALSE(fs::exists(out / "opened")) << "the tool's own xdg-open reached the desktop";

  // Waiting at its prompt: a poll keeps the sign-in, and so does a code that would type more input.
  EXPECT_EQ(poll().value().status, "checking");
  EXPECT_EQ(submit("abc\r\nsecond line").error(), "The sign-in code must be one line of printable text.");
  EXPECT_EQ(submit("  ").value().status, "checking");

  auto done = submit("  abc-code  ");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, "ready");
  EXPECT_EQ(done->status_message, "Claude account connected.");
  EXPECT_EQ(read_text(out / "code"), "got abc-code\n");
  EXPECT_EQ(item("cl"), kSignInToken);
  EXPECT_EQ(read_text(out / "smoke-token"), kSignInToken + "\n");
  EXPECT_TRUE(gone(claude_pid()));
  EXPECT_EQ(submit("again").error(), "No pending Claude login is waiting for this profile.");
  EXPECT_EQ(statuses_emitted("cl"), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_EQ(login_test::backend_log_text().find(kSignInToken), std::string::npos);
}

TEST_F(SignIn, ClaudeSubmitFailuresStoreTheirTextWithoutTheToken) {
  struct Case {
    const char* mode;
    bool smoke_fails;
    std::string error;
  } cases[] = {
      {"reject", false, "Claude sign in rejected the code: OAuth Error: Invalid code [REDACTED_CLAUDE_TOKEN]"},
      {"exitnow", false, "Claude sign in exited with exit status: 5 before producing a token."},
      {"silent", false, "Timed out waiting for Claude to accept the sign in code. Last output: Thinking about it"},
      {"token", true, "Claude login validation failed: Invalid bearer [REDACTED_CLAUDE_TOKEN]"},
  };
  saved(request("claude", "claude_oauth", {}, "cl"));
  for (const auto& c : cases) {
    if (c.smoke_fails) ::setenv("FAKE_SMOKE_FAIL", "1", 1);
    ASSERT_TRUE(connect_claude(c.mode)) << c.mode;
    auto result = submit("abc-code");
    ASSERT_FALSE(result) << c.mode;
    EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << c.mode;
    EXPECT_EQ(result.error().find(kSignInToken), std::string::npos) << c.mode;
    const LoginProfile p = stored("cl");
    EXPECT_EQ(p.status, "error") << c.mode;
    EXPECT_EQ(p.status_message, result.error()) << c.mode;
    EXPECT_TRUE(gone(claude_pid())) << c.mode;
    EXPECT_EQ(submit("x").error(), "No pending Claude login is waiting for this profile.") << c.mode;
  }
  // The token whose smoke check failed stays in the keyring.
  EXPECT_EQ(item("cl"), kSignInToken);
  EXPECT_EQ(login_test::backend_log_text().find(kSignInToken), std::string::npos);
}

TEST_F(SignIn, ClaudePollFinishesOnATokenReportsAnExitAndExpires) {
  saved(request("claude", "claude_oauth", {}, "cl"));
  ASSERT_TRUE(connect_claude("early"));
  Result<LoginProfile> polled = poll_until_settled();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->status, "ready");
  EXPECT_TRUE(gone(claude_pid()));

  ASSERT_TRUE(connect_claude("quit"));
  EXPECT_EQ(poll_until_settled().error(), "Claude sign in exited with exit status: 4 before producing a token.");
  EXPECT_EQ(stored("cl").status, "error");

  // Expiry on the application's clock: 900 s is not yet expired, a moment later is.
  ASSERT_TRUE(connect_claude("wait"));
  const pid_t tool = claude_pid();
  app_clock->advance_millis(900'000);
  EXPECT_EQ(poll().value().status, "checking");
  app_clock->advance_millis(500);
  EXPECT_EQ(poll().error(), "Claude sign in timed out. Reconnect to try again.");
  EXPECT_EQ(stored("cl").status_message, "Claude sign in timed out. Reconnect to try again.");
  EXPECT_TRUE(gone(tool));
}

TEST_F(SignIn, ClaudeFinishFailingInAPollIsSettled) {
  saved(request("claude", "claude_oauth", {}, "cl"));
  ::setenv("FAKE_SMOKE_FAIL", "1", 1);
  ASSERT_TRUE(connect_claude("early"));
  Result<LoginProfile> polled = poll_until_settled();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().rfind("Claude login validation failed: Invalid bearer [REDACTED_CLAUDE_TOKEN]", 0), 0u);
  EXPECT_EQ(stored("cl").status, "error");
  EXPECT_EQ(stored("cl").status_message, polled.error());
}

// A quit during a Claude sign-in: the submit waiting for the token, a poll finding the token
// (whose smoke check the quit refuses), and a poll finding the tool ended. None of them is a verdict
// on the account: each profile stays "checking", nothing else is emitted, and the next start's
// reconcile resets all three.
TEST_F(SignIn, ClaudeSignInEndedByTheShutdownWritesNoVerdictAndTheNextStartResetsIt) {
  const std::string ended(stop_gate::kEndedByTheStop);
  const std::vector<std::string> ids = {"cl", "early", "waiting"};
  for (const auto& id : ids) saved(request("claude", "claude_oauth", {}, id));
  auto connect = [&](const std::string& id, const char* mode) {
    ::setenv("FAKE_CLAUDE", mode, 1);
    ASSERT_TRUE(login_profiles::connect_claude_oauth_login_profile_blocking(*app, *store, id)) << id;
  };
  connect("early", "early");
  connect("waiting", "wait");
  connect("cl", "silent");
  auto submitted = std::async(std::launch::async, [&] { return submit("abc-code"); });
  EXPECT_EQ(eventual_text(out / "code"), "got abc-code\n");

  app->stop_services();
  std::optional<Result<LoginProfile>> polled;
  test_support::eventually([&] {
    polled = login_profiles::poll_claude_oauth_login(*app, *store, "early");
    return !*polled;
  });
  EXPECT_EQ(polled->error(), ended);
  EXPECT_FALSE(fs::exists(out / "smoke-token")) << "a smoke check started during the shutdown";
  EXPECT_GE(child_groups::end_child_process_groups(), 2u);
  EXPECT_EQ(submitted.get().error(), ended);
  test_support::eventually([&] {
    polled = login_profiles::poll_claude_oauth_login(*app, *store, "waiting");
    return !*polled;
  });
  EXPECT_EQ(polled->error(), ended);

  for (const auto& id : ids) {
    EXPECT_EQ(stored(id).status, "checking") << id;
    EXPECT_EQ(statuses_emitted(id), (std::vector<std::string>{"checking"})) << id;
  }
  EXPECT_EQ(login_profiles::reconcile_login_profiles_on_startup(*store).value(), 3u);
  for (const auto& id : ids) {
    const LoginProfile p = stored(id);
    EXPECT_EQ(p.status, "unchecked") << id;
    EXPECT_EQ(p.status_message, std::string(login_profiles::kInterruptedCheckMessage)) << id;
  }
}

TEST_F(SignIn, DeletionStopsAPendingClaudeSignInUnlessRunsRefuseIt) {
  saved(request("claude", "claude_oauth", {}, "cl"));
  auto call = [&](std::string_view name, const std::string& args) {
    return command_registry::invoke_and_wait(table, *app, name, command_registry::Payload::parse(args).value());
  };
  ASSERT_TRUE(connect_claude("wait"));
  const pid_t tool = claude_pid();
  add_run("r1", "a1", std::string("cl"));
  EXPECT_EQ(call("delete_login_profile", R"({"profileId":"cl"})").error(),
            "cannot delete login profile while 1 active run(s) use it");
  EXPECT_TRUE(process_alive(tool));
  EXPECT_EQ(poll().value().status, "checking");

  exec("DELETE FROM agent_run_ledger");
  ASSERT_TRUE(call("delete_login_profile", R"({"profileId":"cl"})"));
  EXPECT_TRUE(gone(tool));
  EXPECT_EQ(submit("abc-code").error(), "No pending Claude login is waiting for this profile.");
  EXPECT_FALSE(poll());  // no pending sign-in left: the store's answer for a deleted profile
}

}  // namespace
