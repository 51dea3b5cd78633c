// The adapter child as it is started: its argument list, working directory, environment and
// process group, seen by a fixture that writes them down, and the spawn's refusals.
#include "agents/spawn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/mcp_context.h"
#include "process/cli_path.h"
#include "run_start_fixture.h"

namespace {

using common::Json;
using run_start_test::RunStartFixture;

// A file that can't be opened reads as "", so a child that never wrote its capture shows up as
// empty values in the comparisons, not as an error here.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The newline at the end of the text adds no empty last line, but blank lines in between are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

agents::RunCredentials creds(std::string provider, std::string auth_type) {
  agents::RunCredentials out;
  out.provider = std::move(provider);
  out.auth_type = std::move(auth_type);
  return out;
}

// Runs an adapter that records how it was started, then reads the records back. The files are
// written one after another while the child runs, so the readers below are meant for after
// start_and_wait has returned; a test that looks at a live child needs an adapter of its own.
class AgentSpawn : public RunStartFixture {
 protected:
  // Agent type `type` writes its argv, environment, working directory, pid and process group into
  // capture/<node>/ (the node's id comes from QUILLBAY_AGENT_ID).
  void capturing_adapter(const std::string& type, std::vector<std::string> leading = {}) {
    const std::string capture = (dir / "capture").string();
    // $$ is the shell's own process id, and field 5 of its /proc stat line is the process group.
    // Splitting at blanks finds that field only while the program name in field 2 contains none.
    adapter(type, "out=" + capture + "/$QUILLBAY_AGENT_ID; mkdir -p \"$out\"\n"
                  "printf '%s\\n' \"$@\" > \"$out/argv\"\n"
                  "env > \"$out/env\"\n"
                  "pwd > \"$out/cwd\"\n"
                  "echo $$ > \"$out/pid\"\n"
                  "cut -d' ' -f5 /proc/$$/stat > \"$out/pgid\"\n");
    // adapter() has already released this mutex, which is not recursive, so it can be taken again
    // here but couldn't have been held across that call. adapter() also replaces the whole entry,
    // so the leading arguments must be set after it.
    std::lock_guard lock(mutex);
    adapters[type].leading_args = std::move(leading);
  }
  std::filesystem::path captured(const std::string& node) { return dir / "capture" / node; }
  std::vector<std::string> argv(const std::string& node) { return lines_of(read_text(captured(node) / "argv")); }
  // Splits at the first "=" only, because values such as the MCP address contain more of them.
  // Reading an absent name with [] gives "", so tests use count() where a variable must be missing
  // and not merely empty.
  std::map<std::string, std::string> env(const std::string& node) {
    std::map<std::string, std::string> out;
    for (const auto& line : lines_of(read_text(captured(node) / "env")))
      if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
  }
  // Profiles of any provider are ready; credentials come from `credentials`.
  void profiles(agents::RunCredentials credentials) {
    services.ensure_profile_ready = [](const app::AppHandle&, db::Store&, std::string_view id) {
      db::LoginProfile profile;
      profile.id = std::string(id);
      profile.provider = std::string(id).substr(0, std::string(id).find('-'));  // "claude-1" is a Claude profile
      return Result<db::LoginProfile>(profile);
    };
    // The credentials are copied into the lambda, so a test must finish filling them in before it
    // calls profiles().
    services.resolve_credentials = [credentials](const app::AppHandle&, db::Store&, std::string_view,
                                                 const std::filesystem::path&) {
      return Result<agents::RunCredentials>(credentials);
    };
  }
};

TEST_F(AgentSpawn, ClaudeChildGetsFilteredArgumentsAndTheProfilesEnvironmentLast) {
  capturing_adapter("claude", {"/staged/claude-agent-sdk-adapter.mjs"});
  auto claude = creds("claude", "claude_oauth");
  // The spawn sets QUILLBAY_TRACE_ID itself, so giving it here as well shows which of the two is
  // applied last.
  claude.env = {{"CLAUDE_CODE_OAUTH_TOKEN", "profile-token"}, {"QUILLBAY_TRACE_ID", "from-profile"}};
  profiles(claude);
  // Set in the test's own process, from which the child would inherit them. They are removed again
  // before the first ASSERT, since an early return would leave them to later tests.
  setenv("ANTHROPIC_API_KEY", "inherited", 1);
  setenv("CLAUDE_CONFIG_DIR", "/inherited", 1);
  setenv("CLAUDE_CODE_OAUTH_TOKEN", "inherited", 1);
  auto in = intent("R", "A", "claude",
                   {"--output-format", "stream-json", "--verbose", "--model", "sonnet", "-p", "--print"});
  in.login_profile_id = "claude-1";
  auto started = start_and_wait(in);
  unsetenv("ANTHROPIC_API_KEY");
  unsetenv("CLAUDE_CONFIG_DIR");
  unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
  ASSERT_TRUE(started) << started.error();

  // "--output-format" goes together with its value, as do "--verbose", "-p" and "--print". The
  // adapter's leading arguments stay in front of the run's.
  EXPECT_EQ(argv("A"), (std::vector<std::string>{"/staged/claude-agent-sdk-adapter.mjs", "--model", "sonnet"}));
  auto vars = env("A");
  // These two must be absent, not empty, so that the inherited key and configuration can't compete
  // with the profile. The profile has a value of its own for the token below.
  EXPECT_EQ(vars.count("ANTHROPIC_API_KEY"), 0u);
  EXPECT_EQ(vars.count("CLAUDE_CONFIG_DIR"), 0u);
  EXPECT_EQ(vars["CLAUDE_CODE_OAUTH_TOKEN"], "profile-token");
  EXPECT_EQ(vars["QUILLBAY_TRACE_ID"], "from-profile");  // the profile's variables win
  EXPECT_EQ(lines_of(read_text(captured("A") / "cwd")), std::vector<std::string>{*ledger("A")->worktree_path});
  // Equal ids mean that the child leads its own process group instead of sharing the test's.
  EXPECT_EQ(read_text(captured("A") / "pgid"), read_text(captured("A") / "pid"));
  // The recorded pid is the adapter's own, with no wrapper process in between. The newline is the
  // one echo wrote.
  EXPECT_EQ(std::to_string(*ledger("A")->pid) + "\n", read_text(captured("A") / "pid"));
}

TEST_F(AgentSpawn, EnvironmentFollowsAccessModeMcpServerAndTrace) {
  capturing_adapter("bash", {"/scripts/bash-adapter.cjs"});
  auto mcp = app.try_state<app::McpContext>();

  // Has to run before the first set_server_url: the address stays in the shared context, and this
  // run shows what a child gets without one.
  ASSERT_TRUE(start_and_wait(intent("R1", "guarded", "bash", {"--permission-mode", "read-only"})));
  auto in = intent("R2", "full", "bash", {"--permission-mode", "full-access"});
  in.trace_id = "trace-1";
  mcp->set_server_url("http://127.0.0.1:4000/mcp");
  ASSERT_TRUE(start_and_wait(in));
  // This address already has a query, so the node id must be joined with "&" instead of "?".
  mcp->set_server_url("http://127.0.0.1:4000/mcp?v=2");
  ASSERT_TRUE(start_and_wait(intent("R3", "query", "bash", {"--permission-mode", "bypassPermissions"})));

  auto guarded = env("guarded"), full = env("full"), query = env("query");
  // Without a server both MCP variables are empty: adapters then leave MCP off.
  EXPECT_EQ(guarded["QUILLBAY_MCP_URL"], "");
  EXPECT_EQ(guarded["MCP_SERVER_URL"], "");
  EXPECT_EQ(full["QUILLBAY_MCP_URL"], "http://127.0.0.1:4000/mcp?quillbay_node_id=full");
  EXPECT_EQ(full["MCP_SERVER_URL"], full["QUILLBAY_MCP_URL"]);
  EXPECT_EQ(query["QUILLBAY_MCP_URL"], "http://127.0.0.1:4000/mcp?v=2&quillbay_node_id=query");

  EXPECT_EQ(guarded["QUILLBAY_TRACE_ID"], "");
  EXPECT_EQ(full["QUILLBAY_TRACE_ID"], "trace-1");
  const auto artifacts = app.dirs().data_dir / "artifacts" / "full";
  EXPECT_EQ(full["QUILLBAY_ARTIFACTS_DIR"], artifacts.string());
  // The adapter doesn't create this folder, so it must have been made for the run; it is still
  // there after the run has ended.
  EXPECT_TRUE(std::filesystem::is_directory(artifacts));

  EXPECT_EQ(guarded.count("QUILLBAY_GUARD_REAL_PATH"), 1u);
  EXPECT_EQ(guarded.count("QUILLBAY_PACKAGE_MANAGER_GUARD"), 1u);
  // With full access the guard variables are left out and PATH is the plain tool path; the
  // read-only run above has both variables.
  EXPECT_EQ(full.count("QUILLBAY_GUARD_REAL_PATH"), 0u);
  EXPECT_EQ(full["PATH"], cli_path::build_tool_path());
  for (auto* vars : {&guarded, &full}) EXPECT_EQ(vars->count("QUILLBAY_AGENT_SANDBOX"), 1u);
  EXPECT_EQ(argv("guarded"), (std::vector<std::string>{"/scripts/bash-adapter.cjs", "--permission-mode", "read-only"}));
}

TEST_F(AgentSpawn, TheRunHoldsAnMcpSecretUntilItLeavesTheRegistry) {
  auto mcp = app.try_state<app::McpContext>();
  const auto capture = dir / "capture";
  // The adapter notes its environment, then waits until the test lets it end.
  adapter("bash", "out=" + capture.string() + "/$QUILLBAY_AGENT_ID; mkdir -p \"$out\"\n"
                  "env > \"$out/env.tmp\" && mv \"$out/env.tmp\" \"$out/env\"\n"
                  "i=0; while [ ! -e \"$out/go\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  // An inherited value never reaches the child: without a server it gets an empty secret.
  setenv("QUILLBAY_MCP_TOKEN", "inherited", 1);
  // The "go" file exists before the run starts, so this adapter ends at once; otherwise
  // start_and_wait would sit through its whole loop.
  std::filesystem::create_directories(capture / "quiet");
  std::ofstream(capture / "quiet" / "go").put('\n');
  ASSERT_TRUE(start_and_wait(intent("R0", "quiet", "bash")));
  EXPECT_EQ(env("quiet")["QUILLBAY_MCP_TOKEN"], "");
  EXPECT_EQ(mcp->run_secrets().size(), 0u);

  mcp->set_server_url("http://127.0.0.1:4000/mcp");
  // Started without waiting for the end, because the secret has to be looked up while the child is
  // alive.
  ASSERT_TRUE(agents::start_agent_run_internal(app, agents::run_deps_of(app), intent("R1", "live", "bash")));
  // The adapter writes env.tmp and renames it, so once "env" exists it is complete. It then polls
  // for "go" at most 1200 times, 0.05 s apart, so it ends by itself after about a minute if the
  // test never releases it.
  test_support::eventually([&] { return std::filesystem::exists(captured("live") / "env"); });
  const std::string secret = env("live")["QUILLBAY_MCP_TOKEN"];
  EXPECT_TRUE(secret.starts_with("qbmcp_")) << secret;
  // The secret alone identifies its caller: run, node and workspace.
  EXPECT_EQ(mcp->run_secrets().resolve(secret), (app::McpCaller{"R1", "live", "ws-1"}));
  std::ofstream(captured("live") / "go").put('\n');
  // The secret is withdrawn when the run leaves the registry, so the lookup below is only
  // meaningful after this wait.
  EXPECT_TRUE(registry->runs_in_flight.wait_idle_for(kRunsEndWithin));
  EXPECT_EQ(mcp->run_secrets().resolve(secret), std::nullopt);

  // A child that cannot start leaves no secret behind either.
  {
    // The lock needs its own scope: starting a run calls resolve_adapter, which takes the same
    // mutex and would deadlock if it were still held.
    std::lock_guard lock(mutex);
    adapters["bash"] = agents::AdapterProgram{(dir / "no-such-adapter").string(), {}};
  }
  // Starting still returns success; the failure to launch appears in the ledger row. The server
  // address is still set, as it was for the run that received a secret.
  ASSERT_TRUE(start_and_wait(intent("R2", "unstartable", "bash")));
  EXPECT_EQ(ledger("unstartable")->status, "failed_spawn");
  EXPECT_EQ(mcp->run_secrets().size(), 0u);
  unsetenv("QUILLBAY_MCP_TOKEN");
}

// Input artifacts name files the adapter reads and sends to the model: only regular files inside the
// run's worktree or the application's artifacts folder reach it, each by its resolved path.
TEST_F(AgentSpawn, InputArtifactsReachTheAdapterOnlyFromInsideWhatTheRunMayRead) {
  capturing_adapter("bash");
  namespace fs = std::filesystem;
  fs::create_directories(dir / "outside");
  std::ofstream(dir / "outside" / "secret.png") << "secret";
  // Belongs to another node, which is allowed: the whole artifacts folder may be read, not just
  // the run's own part.
  const fs::path own = app.dirs().data_dir / "artifacts" / "earlier-node" / "shot.png";
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "png";
  // In the worktree: a file of its own (committed, so the worktree has it) and a link leading out.
  repo.write("shot.png", "png");
  // Git commits the link itself, so the worktree gets a file whose own path is inside and whose
  // target is outside.
  fs::create_symlink(dir / "outside" / "secret.png", repo.path() / "leak.png");
  // intent() uses base as the parent commit; without this update the worktree would be made from
  // the first commit and hold neither file.
  base = repo.commit_all("shots");

  // The path can come from "path", "absolutePath" or "storage.path". Items b and c are allowed,
  // the latter relative to the worktree. The others lead out directly, through the link or through
  // "..", or name a device instead of a regular file.
  const Json artifacts = Json::array({
      Json{{"id", "a"}, {"path", (dir / "outside" / "secret.png").string()}},
      Json{{"id", "b"}, {"storage", {{"path", own.string()}}}},
      Json{{"id", "c"}, {"path", "shot.png"}},
      Json{{"id", "d"}, {"path", "leak.png"}},
      Json{{"id", "e"}, {"absolutePath", "../../outside/secret.png"}},
      Json{{"id", "f"}, {"path", "/dev/zero"}},
  });
  ASSERT_TRUE(start_and_wait(intent("R1", "inputs", "bash", {"--input-artifacts-json", artifacts.dump()})));
  auto args = argv("inputs");
  // The flag and its JSON value: refused files neither remove the argument nor split it.
  ASSERT_EQ(args.size(), 2u);
  auto given = common::parse_json(args[1]).value();
  // The run has ended and its worktree is gone: the path is compared as the adapter was given it.
  const std::string worktree = *ledger("inputs")->worktree_path;
  // A refused item loses its path but keeps its id and its place in the list. weakly_canonical is
  // used for the worktree file because canonical fails on a path that no longer exists.
  EXPECT_EQ(given, (Json::array({
                       Json{{"id", "a"}},
                       Json{{"id", "b"}, {"storage", {{"path", fs::canonical(own).string()}}}},
                       Json{{"id", "c"}, {"path", fs::weakly_canonical(fs::path(worktree) / "shot.png").string()}},
                       Json{{"id", "d"}},
                       Json{{"id", "e"}},
                       Json{{"id", "f"}},
                   })));
}

TEST_F(AgentSpawn, ProfileRefusalsEndTheRunFailedSpawn) {
  // "catalogue" has three meanings: true or false says whether the model is listed, and an empty
  // value means the catalog gives no answer.
  struct Case {
    std::string node, type, profile;
    agents::RunCredentials credentials;
    std::optional<bool> catalogue;
    std::vector<std::string> args;
    std::string failure;  // "" when the run starts
  };
  // Only a definite "false" for a named model refuses the run: "--model" in last place names none,
  // so nothing is looked up, and an unanswered lookup lets the run start. In the mismatch case the
  // profile's id says claude but its credentials are for codex, and the credentials decide.
  const std::vector<Case> cases = {
      {"codex-missing", "codex", "codex-1", creds("codex", "codex_chatgpt_session"), false, {"--model", "gpt-x"},
       "gpt-x is not available in the current Codex runtime catalog. Refresh runtime models or use a Codex OpenAI API "
       "key profile."},
      {"codex-model-last", "codex", "codex-1", creds("codex", "codex_chatgpt_session"), false, {"--model"}, ""},
      {"codex-stale", "codex", "codex-1", creds("codex", "codex_chatgpt_session"), std::nullopt, {"--model", "gpt-x"}, ""},
      {"opencode-key", "opencode", "opencode-1", creds("opencode", "api_key"), std::nullopt, {},
       "OpenCode runs require an OpenCode auth profile."},
      {"mismatch", "claude", "claude-1", creds("codex", "codex_api_key"), std::nullopt, {},
       "Login profile claude-1 is for codex, not claude"},
  };
  for (const auto& c : cases) {
    capturing_adapter(c.type);
    profiles(c.credentials);
    // Capturing c by reference is fine because the run ends inside this iteration. The checks
    // within also fail the test if a lookup is made for another provider or model.
    services.provider_supports_model = [&c](db::Store&, std::string_view provider, std::string_view model) {
      EXPECT_EQ(provider, "codex");
      EXPECT_EQ(model, "gpt-x");
      return Result<std::optional<bool>>(c.catalogue);
    };
    auto in = intent("run-" + c.node, c.node, c.type, c.args);
    in.login_profile_id = c.profile;
    // A refusal is not an error of the start call either; it is read from the ledger below.
    ASSERT_TRUE(start_and_wait(in)) << c.node;
    auto row = ledger(c.node).value();
    if (c.failure.empty()) {
      EXPECT_NE(row.status, "failed_spawn") << c.node;
      EXPECT_TRUE(std::filesystem::exists(captured(c.node) / "argv")) << c.node;
    } else {
      EXPECT_EQ(row.status, "failed_spawn") << c.node;
      EXPECT_EQ(row.failure_reason, c.failure) << c.node;
      // The adapter's first act is to create this directory, so its absence shows that the child
      // never ran, not merely that it failed early.
      EXPECT_FALSE(std::filesystem::exists(captured(c.node))) << c.node;
    }
  }
}

TEST(AgentSpawnArguments, ModelFilterAccessAndMcpAddress) {
  using V = std::vector<std::string>;
  // The first of two equal flags wins.
  EXPECT_EQ(agents::arg_value(V{"--model", "a", "--model", "b"}), "a");
  // A flag in last place has no value, which is what lets the "codex-model-last" run start.
  EXPECT_EQ(agents::arg_value(V{"x", "--model"}), std::nullopt);
  // The value after "--output-format" goes whatever it is, even another flag.
  EXPECT_EQ(agents::filter_claude_print_args(V{"s.mjs", "--output-format", "--model", "m", "-p", "--no-session-persistence"}),
            (V{"s.mjs", "m"}));
  // With nothing after "--output-format" only the flag itself is dropped, without reading past the
  // end.
  EXPECT_EQ(agents::filter_claude_print_args(V{"--print", "--output-format"}), V{});
  EXPECT_TRUE(agents::is_full_access_run(V{"a", "--permission-mode", "bypassPermissions"}));
  // Only the value directly after "--permission-mode" counts, so a stray "full-access" later in
  // the list grants nothing.
  EXPECT_FALSE(agents::is_full_access_run(V{"--permission-mode", "read-only", "full-access"}));
  // An empty address must stay empty, because adapters take that to mean that there is no server;
  // adding the node id would make it look like one.
  EXPECT_EQ(agents::mcp_url_for_node("", "n"), "");
  EXPECT_EQ(agents::mcp_url_for_node("http://h/mcp", "n"), "http://h/mcp?quillbay_node_id=n");
  EXPECT_EQ(agents::mcp_url_for_node("http://h/mcp?a=1", "n"), "http://h/mcp?a=1&quillbay_node_id=n");
}

}  // namespace
