// A Codex message end to end against the same turn by the adapter alone. BM_MessageToFinalizeAck
// launches a message through `quillbay-invoke --session` (real Codex installed from a loopback
// host, a loopback Responses API stand-in, a ready key profile) and times "launch_agent_message" to
// the run's "finalize_ack": the worktree, the adapter and its turn (a command writing agent.txt,
// then the structured answer), the commit and the clean-up. In the same iterations the adapter
// alone runs the same turn (same Codex home, key and arguments, in a fresh worktree of the base).
// Goal: "ratio" (application / adapter alone) at most 1.5.
//
//   build/message_run_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "common/json.h"
#include "db/leases/leases.h"
#include "db/store.h"
#include "support/git_repo.h"
#include "support/invoke_session.h"
#include "support/real_runtime_host.h"
#include "support/responses_model_server.h"
#include "support/secret_service_daemon.h"
#include "support/temp_dir.h"

// Bench holds the whole set-up, and BM_MessageToFinalizeAck drives it. The order matters: the
// constructor makes the repository and folders, set_up makes the records launch refers to, launch
// 0 leaves behind the installed runtime and stored plan, and only then can adapter_alone replay
// that plan. Both sides share one temporary directory: its home, its data folder and the
// repository's base commit. Each turn gets its own model server, and a failed turn comes back as
// -1, which ends the run instead of entering the averages.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using common::Json;
using Clock = std::chrono::steady_clock;

// Stored as the profile's secret for the application and passed as OPENAI_API_KEY to the lone
// adapter, so both sides run with the same key.
constexpr const char* kKey = "sk-mock-codex";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Two scripted replies in order: the first has the command create agent.txt, which adapter_alone
// later checks for, and the second says the final answer. That answer is JSON carried as a string
// inside the scenario, hence the compact dump first.
Json scenario() {
  const std::string answer = common::to_compact(Json{{"final_response", "Added agent.txt."},
                                                     {"commit_subject", "feat: add agent file"},
                                                     {"commit_body", nullptr},
                                                     {"ai_label", "Agent file added"},
                                                     {"thread_title", nullptr}});
  return Json::array({Json{{"items", Json::array({Json{{"exec", "echo from-agent > agent.txt"}}})}},
                      Json{{"chunk", 6}, {"items", Json::array({Json{{"say", answer}}})}}});
}

class Bench {
 public:
  Bench() {
    host.serve();
    repo.emplace(dir / "repo");
    repo->write("README.md", "base\n");
    base = repo->commit_all("base");
    // model() writes .codex/config.toml through an ofstream, which does not create missing
    // folders, so they have to exist beforehand.
    for (const char* sub : {"home/.codex", "home/.config", "home/.cache", "home/.local/share", "home/.local/state", "tmp", "logs"})
      fs::create_directories(dir / sub);
  }

  bool ready() const { return host.ready() && test_support::SecretServiceDaemon::shared().running(); }
  fs::path home() const { return dir / "home"; }

  // An empty value here means "unset" to adapter_alone: it drops the inherited variable and adds
  // nothing in its place. So a CODEX_HOME from the developer's shell cannot reach the lone
  // adapter.
  std::map<std::string, std::string> env() const {
    const fs::path h = home();
    return {{"HOME", h.string()},
            {"XDG_CONFIG_HOME", (h / ".config").string()},
            {"XDG_CACHE_HOME", (h / ".cache").string()},
            {"XDG_DATA_HOME", (h / ".local/share").string()},
            {"XDG_STATE_HOME", (h / ".local/state").string()},
            {"TMPDIR", (dir / "tmp").string()},
            {"QUILLBAY_LOG_DIR", (dir / "logs").string()},
            {"DBUS_SESSION_BUS_ADDRESS", test_support::SecretServiceDaemon::shared().bus_address()},
            {"QUILLBAY_RUNTIME_MANIFEST", host.manifest().string()},
            {"CODEX_HOME", ""},
            {"OPENAI_API_KEY", ""}};
  }

  // A fresh stand-in for one turn, with $HOME/.codex/config.toml pointing at it.
  std::unique_ptr<test_support::ResponsesModelServer> model() const {
    // The server comes first because the config needs its base_url. The caller must keep the
    // returned pointer alive for the whole turn, since the config file goes on naming this server.
    auto server = std::make_unique<test_support::ResponsesModelServer>(scenario());
    // The temporary stream truncates the earlier config and closes at the end of the statement, so
    // the full text is on disk before any turn starts.
    std::ofstream(home() / ".codex/config.toml") << "model = \"mock-model\"\nmodel_provider = \"mock\"\n"
                                                 << "[model_providers.mock]\nname = \"mock\"\nbase_url = \""
                                                 << server->base_url() << "\"\nwire_api = \"responses\"\n"
                                                 << "env_key = \"OPENAI_API_KEY\"\n";
    return server;
  }

  // The workspace, thread and a ready key profile; false when any step failed.
  bool set_up(test_support::InvokeSession& session) {
    session.call("local_first_create_workspace",
                 {{"request", {{"workspaceId", "w1"}, {"currentUserId", "me"}, {"localRepoPath", fs::canonical(repo->path()).string()}}}});
    session.call("local_first_create_thread_session",
                 {{"currentUserId", "me"}, {"payload", {{"id", "t1"}, {"workspaceId", "w1"}, {"status", "active"}, {"source", "user"}}}});
    Json saved = session.call("upsert_login_profile",
                              {{"request", {{"provider", "codex"}, {"displayName", "Key"}, {"authType", "codex_api_key"}, {"secret", kKey}}}});
    if (!saved.is_object()) return false;
    profile = saved.value("id", "");
    // Counted before the readiness call, as its event may arrive before the call returns. With 7
    // lines so far, the predicate turns down indexes 0 to 6 and can first accept index 7. The
    // increment stands first in the condition so that rejected lines are counted too.
    const size_t before = session.lines().size();
    session.call("check_login_profile_readiness", {{"profileId", profile}});
    size_t index = 0;
    Json settled = session.wait_for_line(
        "the readiness check",
        [&](const Json& l) {
          return index++ >= before && l.value("event", "") == "login-profiles:changed" && l["payload"].value("status", "") != "checking";
        },
        std::chrono::seconds(90));
    return !settled.is_null() && settled["payload"]["status"] == "ready";
  }

  // Launches message n and waits for its "finalize_ack"; the seconds it took, or -1.
  double launch(test_support::InvokeSession& session, int n) {
    // Every id of a message derives from n: 3 gives composer:3, run-3, u3 and a3. planned_args
    // rebuilds the "composer:" form to find the record, so the two must change together.
    const std::string id = std::to_string(n);
    Json request{{"requestId", "composer:" + id}, {"runId", "run-" + id}, {"workspaceId", "w1"}, {"threadId", "t1"},
                 {"baseCommit", base}, {"userNodeId", "u" + id}, {"assistantNodeId", "a" + id},
                 {"userPrompt", "Add agent.txt"}, {"agentType", "codex"}, {"model", "mock-model"},
                 {"permissionMode", "full-access"}, {"loginProfileId", profile}, {"currentUserId", "me"},
                 {"userNode", {{"id", "u" + id}, {"role", "user"}, {"workspaceId", "w1"}, {"threadId", "t1"}, {"execution_data", Json::object()}}},
                 {"assistantNode", {{"id", "a" + id}, {"role", "assistant"}, {"parentId", "u" + id}, {"workspaceId", "w1"}, {"threadId", "t1"},
                                    {"execution_data", {{"meta", {{"from_page", true}}}}}}}};
    // Building the request is left out of the time; the launch call itself is included.
    const auto start = Clock::now();
    if (!session.call("launch_agent_message", {{"request", request}}, std::chrono::seconds(120)).is_object()) return -1;
    Json ack = session.wait_for_agent_event("a" + id, "finalize_ack", std::chrono::seconds(180));
    // An acknowledgement without a commit counts as a failure, so a turn that produced nothing
    // cannot pass for a fast one.
    if (ack.is_null() || ack["commit_created"] != true) return -1;
    return seconds_since(start);
  }

  // The arguments the launch planned for message n (from its durable record).
  std::vector<std::string> planned_args(int n) const {
    // Opens the data directory the session was started on. Failures to open or find the record
    // give an empty list, which the benchmark reports as an error.
    auto store = db::Store::open(dir / "data");
    if (!store) return {};
    auto row = (*store)->read([&](db::ReadTx& tx) { return db::leases::get_agent_launch_request(tx, "composer:" + std::to_string(n)); });
    if (!row || !*row) return {};
    Json record = Json::parse((*row)->request_json, nullptr, false);
    std::vector<std::string> args;
    for (const Json& a : record["plan"]["args"]) args.push_back(a.get<std::string>());
    return args;
  }

  // The same turn by the adapter alone in a fresh worktree of the base: the seconds it took, or -1.
  double adapter_alone(const std::vector<std::string>& planned, int n) {
    const fs::path worktree = dir / ("alone-" + std::to_string(n));
    repo->git({"worktree", "add", "--detach", worktree.string(), base});
    fs::path codex;
    // Needs an earlier launch: the iterator throws if the runtime folder does not exist. With
    // several versions present, the last one visited is used.
    for (const auto& version : fs::directory_iterator(dir / "data/runtime/codex")) codex = version.path() / "bin/codex";
    std::vector<std::string> args = {QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", codex.string()};
    args.insert(args.end(), planned.begin(), planned.end());
    std::vector<std::string> env_text;
    auto extra = env();
    // env() leaves the key blank, and without this line the loop below would drop it altogether.
    extra["OPENAI_API_KEY"] = kKey;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      // Compares only the name before "=": an inherited "HOME=/x" is left out because extra has
      // HOME, so the child never sees two values for one name.
      if (!extra.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [k, v] : extra)
      if (!v.empty()) env_text.push_back(k + "=" + v);
    // These arrays point into the strings of args and env_text, so neither vector may change until
    // the spawn is done. Both need the closing null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Changes the directory of the child only. The scripted command writes agent.txt to a relative
    // path, so this is what puts it in the worktree.
    posix_spawn_file_actions_addchdir_np(&actions, worktree.c_str());
    const auto start = Clock::now();
    pid_t pid;
    // posix_spawn returns the error number itself, and pid is only meaningful when it returns 0.
    // It does not search PATH, so argv[0] must be a usable path.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double took = seconds_since(start);
    // Looked up before the worktree is removed, and after the clock is read, so neither step
    // counts towards the adapter's time.
    const bool wrote = fs::exists(worktree / "agent.txt");
    repo->git({"worktree", "remove", "--force", worktree.string()});
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && wrote ? took : -1;
  }

  // Members are destroyed in reverse order, so the repository goes before the directory that
  // contains it. The repository is optional because the constructor body creates it, after the
  // host is serving.
  test_support::RealRuntimeHost host{std::vector<std::string>{"codex"}};
  test_support::TempDir dir;
  std::optional<test_support::GitRepo> repo;
  // base is the commit both sides start from. profile stays empty until set_up fills it, and
  // launch sends it with each request.
  std::string base, profile;
};

void BM_MessageToFinalizeAck(benchmark::State& state) {
  Bench bench;
  if (!bench.ready()) return state.SkipWithError(("no runtimes or keyring: " + bench.host.skip_reason() + bench.host.failure()).c_str());
  // Declared after bench, so the session is destroyed first, while its data directory still
  // exists.
  test_support::InvokeSession session(bench.dir / "data", bench.env());
  if (!bench.set_up(session)) return state.SkipWithError("the set-up failed");
  {
    // A first message installs the runtime and warms the caches.
    auto model = bench.model();
    if (bench.launch(session, 0) < 0) return state.SkipWithError("the first launch failed");
  }
  // The plan of message 0 serves every lone run; only the worktree differs between them.
  const std::vector<std::string> planned = bench.planned_args(0);
  if (planned.empty()) return state.SkipWithError("no planned arguments");
  double app_total = 0, alone_total = 0;
  int n = 0;
  for (auto _ : state) {
    ++n;
    double app, alone;
    {
      // The inner scopes end one server before the next is made, so each side plays the script
      // from its first reply and the config names the server in use.
      auto model = bench.model();
      app = bench.launch(session, n);
    }
    {
      auto model = bench.model();
      alone = bench.adapter_alone(planned, n);
    }
    if (app < 0 || alone < 0) return state.SkipWithError("a turn failed");
    // Only the application's time becomes the benchmark's reported time; the adapter's shows up in
    // the counters alone.
    state.SetIterationTime(app);
    app_total += app;
    alone_total += alone;
  }
  session.finish();
  // n equals the finished iterations, as message 0 is not counted. Totals of 60 s and 45 s over 5
  // rounds give app_s 12, alone_s 9 and a ratio of about 1.33, within the goal.
  state.counters["app_s"] = app_total / n;
  state.counters["alone_s"] = alone_total / n;
  state.counters["ratio"] = app_total / alone_total;
}
// Manual time makes the library use the value given to SetIterationTime. The fixed count keeps it
// from choosing its own number of these slow rounds.
BENCHMARK(BM_MessageToFinalizeAck)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
