// From a launched message to its adapter child, against the same child spawned directly.
//
// BM_LaunchToAdapterStart: each iteration is a fresh session (store, repository, application) that
// launches six messages through "launch_agent_message" with the real run start; the adapter is
// this bench program, which signals a FIFO as the first thing it does and then prints one line.
// In the same rounds, taking turns at going first, the same program with the same arguments is
// spawned directly in a worktree of the repository and signals the same way. Counters:
//   launch_start_ms / direct_start_ms: mean per run over the later runs (2..6) of the sessions;
//   start_ratio: launch_start_ms / direct_start_ms;
//   first_event_ms / later_event_ms: launch to the run's first output event ("stdout") for the
//     first run of each session and the mean of the later ones; first_vs_later: their ratio.
//     Goal: the first run within 1.5x of the later ones ("goal_met").
// Every run ends (finalised, worktree removed) before the next round starts, outside the timings.
// The login shell's PATH, which a process asks once, is warmed by the first session here: the
// first run of a fresh process is BM_FirstRunOfAFreshProcess below.
//
//   build-bench/launch_start_bench --benchmark_counters_tabular=true
//
// The bench program is also its adapter child: "<bench> --signal-start FIFO ..." writes a byte to
// FIFO, prints "hello" and exits.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/run_services.h"
#include "agents/spawn.h"
#include "agents/start_run.h"
#include "common/json.h"
#include "control_bed.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "ipc/command_registry.h"
#include "commands/page_commands.h"
#include "launch/launch_service.h"
#include "run_world.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

extern char** environ;

namespace {

using bench_control::must;
using common::Json;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using bench_runs::this_program;

// ---- The adapter child ------------------------------------------------------------------------------
int signal_start(const char* fifo) {
  const int fd = ::open(fifo, O_WRONLY);
  if (fd < 0) return 3;
  const char byte = 's';
  const bool sent = ::write(fd, &byte, 1) == 1;
  ::close(fd);
  std::puts("hello");
  std::fflush(stdout);
  return sent ? 0 : 4;
}

// A FIFO whose read end is open before the child exists; wait() returns once a byte arrived.
class StartSignal {
 public:
  explicit StartSignal(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("open fifo failed");
  }
  ~StartSignal() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  Clock::time_point wait() const {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      if (::poll(&p, 1, 60'000) <= 0) throw std::runtime_error("the adapter never started");
      char byte;
      if (::read(fd_, &byte, 1) == 1) return Clock::now();
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// ---- One session ----------------------------------------------------------------------------------
struct Session {
  test_support::TempDir tmp;
  test_support::GitRepo repo{tmp / "repo"};
  std::string base;
  std::optional<app::AppHandle> app;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<agents::AgentState> registry;
  command_registry::CommandTable table;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Clock::time_point> first_output;  // node -> first "stdout" event

  Session() {
    setenv("QUILLBAY_WORKTREE_ROOT", (tmp / "worktrees").c_str(), 1);
    setenv("QUILLBAY_AGENT_SANDBOX_ROOT", (tmp / "sandboxes").c_str(), 1);
    setenv("QUILLBAY_SHARED_CACHE_ROOT", (tmp / "shared").c_str(), 1);
    repo.write("README.md", "hello\n");
    base = repo.commit_all("first");
    std::filesystem::create_directories(tmp / "fifos");
    store = must(db::Store::open(tmp / "data"));
    must(store->write([&](db::Tx& tx) -> Status {
      TRY(bench_control::insert_workspace(tx, std::nullopt, std::filesystem::canonical(repo.path()).string()));
      TRY(bench_control::create_thread(tx));
      Json root = {{"id", "root"}, {"role", "user"}, {"threadId", "t1"}, {"content", "start"}};
      return db::nodes::upsert_local_node(tx, "root", "w1", common::to_compact(root));
    }));
    app.emplace(test_support::make_test_app(tmp / "app"));
    app->manage(store);
    registry = app->try_state<agents::AgentState>();
    app->set_event_sink([this](std::string_view name, const Json& payload) {
      if (name != "agent:event") return;
      const auto event = payload.find("event");
      if (event == payload.end() || !event->is_object() || event->value("type", "") != "stdout") return;
      std::lock_guard lock(mutex);
      first_output.emplace(payload.value("nodeId", ""), Clock::now());
      changed.notify_all();
    });

    auto services = std::make_shared<agents::RunServices>(agents::default_run_services());
    const std::string program = this_program();
    const std::filesystem::path fifos = tmp / "fifos";
    services->resolve_adapter = [program, fifos](const app::AppHandle&, std::string_view) {
      return Result<agents::AdapterProgram>(agents::AdapterProgram{program, {"--signal-start", (fifos / "launch").string()}});
    };
    services->ensure_profile_ready = [](const app::AppHandle&, db::Store&, std::string_view id) {
      db::LoginProfile profile;
      profile.id = std::string(id);
      profile.provider = "codex";
      profile.auth_type = "openai_api_key";
      profile.status = "ready";
      return Result<db::LoginProfile>(profile);
    };
    services->resolve_credentials = [](const app::AppHandle&, db::Store&, std::string_view,
                                       const std::filesystem::path&) {
      return Result<agents::RunCredentials>(agents::RunCredentials{"codex", "openai_api_key", {}, {}, {}});
    };
    app->manage(services);
    agent_launch::LaunchSeams seams;
    const app::WeakAppHandle weak(*app);
    seams.start_run = [weak](const agents::StartAgentRunIntent& intent) -> Result<agents::StartAgentRunResponse> {
      auto live = weak.lock();
      if (!live) return fail("gone");
      return agents::start_agent_run(*live, agents::run_deps_of(*live), intent, agents::RepoPath::already_resolved);
    };
    app->manage(std::make_shared<agent_launch::LaunchSeams>(std::move(seams)));
    page_commands::register_launch_commands(table);
  }
  ~Session() {
    (void)registry->runs_in_flight.wait_idle_for(std::chrono::minutes(2));
    app->stop_services();
  }

  Json request(int n) const {
    const std::string s = std::to_string(n);
    return {{"requestId", "composer:" + s},
            {"runId", "run-" + s},
            {"workspaceId", "w1"},
            {"threadId", "t1"},
            {"parentNodeId", "root"},
            {"baseCommit", base},
            {"userNodeId", "u" + s},
            {"assistantNodeId", "a" + s},
            {"userPrompt", "Go on"},
            {"agentType", "codex"},
            {"loginProfileId", "p1"},
            {"currentUserId", "me"},
            {"userNode",
             {{"id", "u" + s}, {"role", "user"}, {"parentId", "root"}, {"threadId", "t1"}, {"execution_data", Json::object()}}},
            {"assistantNode",
             {{"id", "a" + s}, {"role", "assistant"}, {"parentId", "u" + s}, {"threadId", "t1"},
              {"execution_data", Json::object()}}}};
  }

  // Launches message n; answers (launch to adapter start, launch to first output event).
  std::pair<double, double> launch(int n) {
    StartSignal signal(tmp / "fifos" / "launch");
    const auto started = Clock::now();
    auto reply = command_registry::invoke_and_wait(table, *app, "launch_agent_message",
                                                   command_registry::Payload::from_json(Json{{"request", request(n)}}));
    if (!reply) throw std::runtime_error("launch failed: " + reply.error());
    const auto adapter_started = signal.wait();
    const std::string node = "a" + std::to_string(n);
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return first_output.contains(node); }))
      throw std::runtime_error("no output event");
    const auto first_event = first_output[node];
    lock.unlock();
    if (!registry->runs_in_flight.wait_idle_for(std::chrono::minutes(2))) throw std::runtime_error("run never ended");
    return {millis(adapter_started - started), millis(first_event - started)};
  }

  // The same child, started directly in a worktree of the repository: spawn to its signal.
  double direct() {
    const std::filesystem::path cwd = tmp / "direct";
    if (!std::filesystem::exists(cwd)) repo.git({"worktree", "add", "--detach", cwd.string(), base});
    StartSignal signal(tmp / "fifos" / "direct");
    const std::string program = this_program();
    const std::string fifo = signal.path().string();
    const auto started = Clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--signal-start"),
                               const_cast<char*>(fifo.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    const auto adapter_started = signal.wait();
    int status = 0;
    ::waitpid(pid, &status, 0);
    return millis(adapter_started - started);
  }
};

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

void BM_LaunchToAdapterStart(benchmark::State& state) {
  constexpr int kRuns = 6;
  std::vector<double> launch_later, direct_all, first_event, later_event;
  int session_index = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    Session session;
    for (int n = 1; n <= kRuns; ++n) {
      std::pair<double, double> launched;
      double direct = 0;
      if ((n + session_index) % 2) {
        launched = session.launch(n);
        direct = session.direct();
      } else {
        direct = session.direct();
        launched = session.launch(n);
      }
      direct_all.push_back(direct);
      if (n == 1) {
        first_event.push_back(launched.second);
      } else {
        launch_later.push_back(launched.first);
        later_event.push_back(launched.second);
      }
    }
    ++session_index;
    state.SetIterationTime(millis(Clock::now() - started) / 1000);
  }
  const double first = mean(first_event), later = mean(later_event);
  state.counters["launch_start_ms"] = mean(launch_later);
  state.counters["direct_start_ms"] = mean(direct_all);
  state.counters["start_ratio"] = mean(launch_later) / mean(direct_all);
  state.counters["first_event_ms"] = first;
  state.counters["first_event_max_ms"] = *std::max_element(first_event.begin(), first_event.end());
  state.counters["later_event_ms"] = later;
  state.counters["first_vs_later"] = first / later;
  state.counters["goal_met"] = first <= 1.5 * later ? 1 : 0;
}
BENCHMARK(BM_LaunchToAdapterStart)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- The first run of a process ---------------------------------------------------------------------
// "<bench> --fresh-session WARM": one session in this fresh process, started as the application
// starts (with the run environment warmed at start-up when WARM is 1), four launches; prints the
// first run's and the later runs' mean time from launch to the first output event.
int fresh_session(bool warm) {
  try {
    Session session;
    if (warm) agents::warm_run_environment(*session.app);
    std::vector<double> later;
    const double first = session.launch(1).second;
    for (int n = 2; n <= 4; ++n) later.push_back(session.launch(n).second);
    std::printf("%f %f\n", first, mean(later));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

// BM_FirstRunOfAFreshProcess/WARM: each iteration starts this bench as a fresh process holding one
// session (WARM 0: nothing warmed at start-up, as before; 1: warm_run_environment at start-up, as
// the application does) whose login shell takes 300 ms to report its PATH, as a shell with a
// version manager in its profile does. Counters: first_event_ms, later_event_ms (launch to the
// first output event) and first_vs_later; goal: at most 1.5 ("goal_met").
void BM_FirstRunOfAFreshProcess(benchmark::State& state) {
  test_support::TempDir tmp;
  const std::filesystem::path shell = tmp / "slow-login-shell";
  {
    FILE* f = std::fopen(shell.c_str(), "w");
    std::fputs("#!/bin/sh\nsleep 0.3\nexec /bin/sh \"$@\"\n", f);
    std::fclose(f);
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  }
  const std::string command = "SHELL=" + shell.string() + " " + this_program() + " --fresh-session " +
                              std::to_string(state.range(0)) + " 2>/dev/null";
  std::vector<double> first, later;
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    double f = 0, l = 0;
    const bool read = out && std::fscanf(out, "%lf %lf", &f, &l) == 2;
    if (out) ::pclose(out);
    if (!read) {
      state.SkipWithError("the fresh session failed");
      return;
    }
    first.push_back(f);
    later.push_back(l);
    state.SetIterationTime(f / 1000);
  }
  state.counters["first_event_ms"] = mean(first);
  state.counters["later_event_ms"] = mean(later);
  state.counters["first_vs_later"] = mean(first) / mean(later);
  state.counters["goal_met"] = mean(first) <= 1.5 * mean(later) ? 1 : 0;
}
BENCHMARK(BM_FirstRunOfAFreshProcess)->Arg(0)->Arg(1)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--signal-start") == 0) return signal_start(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--fresh-session") == 0) return fresh_session(std::strcmp(argv[2], "1") == 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
