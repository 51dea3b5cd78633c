// One-row writes through the harness beside runs that flood their output and finalise.
//
// Each benchmark starts `quillbay-invoke --session` on a fresh data folder whose workspace has a
// real repository, starts eight runs of a stand-in adapter that writes a file in its worktree,
// floods its standard output with --flood_mib=N MiB (default 8) of 200-byte lines and ends its
// turn, and while the runs stream and finalise (commit, worktree removal, the node's row, its sync
// event, the activity stamps) sends a `kv_set` every 100 ms and, half-way between two of them, a
// `greet`. Each call is timed from the write of its line to the harness's standard input to the
// read of its reply line, as a page or a script driving the harness sees it. Every line the
// harness prints is read at once and dropped, so the reader never holds the harness up.
//
//   BM_KvSetBesideEightTextFloods: plain text lines, each a "stdout" event of its own.
//   BM_KvSetBesideEightAnswerFloods: "message_delta" lines, so that each run ends with an answer
//     of about 0.7 times its flood, which its finalisation stores whole (several times over).
//
//   "kv_p50_ms", "kv_p99_ms", "kv_max_ms", "kv_over_1s" over "kv_calls": the one-row write
//   (goal: p99 within 250 ms);
//   "greet_p50_ms", "greet_p99_ms", "greet_max_ms": the same lane and output without a store write
//   of its own (a greet still waits for a kv_set ahead of it on the lane);
//   "quiet_kv_p99_ms", the floor: the same writes on the idle harness for two seconds before the
//   runs start;
//   "flood_seconds": from the first start until every run's "finalize_ack" and exit event.
//
//   build/harness_writes_bench --benchmark_counters_tabular=true [--flood_mib=N] [--invoke=PATH]
//
// --invoke=PATH drives another build of the harness (an earlier version, for figures before and
// after a change).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "db/nodes/nodes.h"
#include "db/store.h"
#include "support/fake_programs.h"
#include "support/git_repo.h"
#include "support/interrupted_run.h"
#include "support/invoke_session.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 8;
constexpr int64_t kLineBytes = 200;
constexpr auto kWritePeriod = std::chrono::milliseconds(100);
int64_t g_flood_mib = 8;
std::string g_invoke = QB_INVOKE_PATH;

// The run's stand-in adapter ("echo" on the harness's PATH): a file for the finalisation to
// commit, the flood, then the end of the turn.
constexpr const char* kFloodAdapter = R"(echo "work $$" > notes.txt
yes "$2" | head -c "$1"
printf '%s\n' "$3"
)";

const std::string kStopLine = R"({"type":"provider_stop","provider_status":"completed"})";

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(q * double(values.size())))];
}

// The harness on its own process group, fed request lines; every line it prints is read at once.
// Replies are timed against the moment their request was written; the runs that ended are counted.
class Harness {
 public:
  Harness(const fs::path& data, const std::map<std::string, std::string>& env) {
    const test_support::HarnessProcess started = test_support::start_harness(data, env, {}, {}, g_invoke);
    if (started.pid < 0) throw std::runtime_error("cannot start the harness");
    pid_ = started.pid;
    stdin_ = started.stdin_fd;
    out_ = std::thread([this, fd = started.stdout_fd] { read_lines(fd); });
    err_ = std::thread([fd = started.stderr_fd] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    });
  }

  ~Harness() {
    if (stdin_ >= 0) ::close(stdin_);
    if (!exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    out_.join();
    err_.join();
  }

  // Writes one request; its id.
  int send(const std::string& command, const Json& args) {
    std::unique_lock lock(mutex_);
    const int id = next_id_++;
    const std::string line = common::to_compact(Json{{"id", id}, {"cmd", command}, {"args", args}}) + "\n";
    sent_[id] = Clock::now();
    lock.unlock();
    for (size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(stdin_, line.data() + at, line.size() - at);
      if (n <= 0) throw std::runtime_error("the harness no longer reads its input");
      at += size_t(n);
    }
    return id;
  }

  // The reply line of id, waiting up to timeout; throws when none comes.
  std::string wait_reply(int id, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return replies_.contains(id) || closed_; }) || !replies_.contains(id))
      throw std::runtime_error("no reply to call " + std::to_string(id));
    return replies_[id];
  }

  // Milliseconds from the write of id's request to its reply; negative while it has none.
  double waited_ms(int id) {
    std::lock_guard lock(mutex_);
    auto answered = answered_.find(id);
    return answered == answered_.end() ? -1 : millis(answered->second - sent_[id]);
  }

  // Runs whose "finalize_ack" and closing exit event have both been printed.
  size_t ended() {
    std::lock_guard lock(mutex_);
    return size_t(std::count_if(acked_nodes_.begin(), acked_nodes_.end(),
                                [&](const std::string& node) { return exited_nodes_.contains(node); }));
  }

  // Closes standard input and waits for the harness to exit; its status.
  int finish() {
    ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return status;
  }

 private:
  void read_lines(int fd) {
    std::vector<char> buffer(1 << 20);
    std::string partial;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      const auto now = Clock::now();
      std::string_view chunk(buffer.data(), size_t(n));
      for (size_t end; (end = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(end + 1)) {
        if (partial.empty()) {
          take_line(chunk.substr(0, end), now);
        } else {
          partial.append(chunk.substr(0, end));
          take_line(partial, now);
          partial.clear();
        }
      }
      partial.append(chunk);
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  void take_line(std::string_view line, Clock::time_point now) {
    if (line.starts_with("{\"id\":")) {
      const int id = std::atoi(std::string(line.substr(6, 12)).c_str());
      std::lock_guard lock(mutex_);
      answered_[id] = now;
      replies_[id] = std::string(line);
      changed_.notify_all();
      return;
    }
    // {"event":"agent:event","payload":{"event":{...,"type":"finalize_ack",...},"nodeId":"N"}}, and
    // the run's closing event, whose "stream_source" is "native_exit".
    if (!line.starts_with("{\"event\":\"agent:event\"")) return;
    const bool acked = line.find("\"finalize_ack\"") != std::string_view::npos;
    const bool exited = line.find("\"stream_source\":\"native_exit\"") != std::string_view::npos;
    if (!acked && !exited) return;
    const size_t at = line.rfind("\"nodeId\":\"");
    if (at == std::string_view::npos) return;
    const std::string_view rest = line.substr(at + 10);
    const std::string node(rest.substr(0, rest.find('"')));
    std::lock_guard lock(mutex_);
    (acked ? acked_nodes_ : exited_nodes_).insert(node);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  std::thread out_, err_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int next_id_ = 1;
  std::map<int, Clock::time_point> sent_, answered_;
  std::map<int, std::string> replies_;
  std::set<std::string> acked_nodes_, exited_nodes_;
  bool closed_ = false;
};

enum class Flood { text, answer };

struct World {
  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string base;
  std::vector<std::string> nodes;

  World() {
    test_support::use_hermetic_git_env();
    repo.write("README.md", "hello\n");
    base = repo.commit_all("first");
    test_support::write_script(dir / "bin", "echo", kFloodAdapter);
    for (int i = 0; i < kRuns; ++i) nodes.push_back(std::string("A").append(std::to_string(i)));
    auto store = db::Store::open(dir / "data").value();
    auto seeded = store->write([&](db::Tx& tx) -> Status {
      TRY(test_support::seed_workspace_with_user_node(tx, repo.path()));
      for (const auto& node : nodes)
        TRY(db::nodes::upsert_local_node(tx, node, "ws-1",
                                         common::to_compact(Json{{"id", node},
                                                                 {"role", "assistant"},
                                                                 {"workspaceId", "ws-1"},
                                                                 {"parentId", "U"},
                                                                 {"content", ""}})));
      return {};
    });
    if (!seeded) throw std::runtime_error(seeded.error());
    for (const char* sub : {"home", "logs", "tmp"}) fs::create_directories(dir / sub);
  }

  std::map<std::string, std::string> env() const {
    const char* path = std::getenv("PATH");
    const fs::path home = dir / "home";
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"TMPDIR", (dir / "tmp").string()},
            {"QUILLBAY_SHUTDOWN_SECONDS", "120"},
            {"QUILLBAY_LOG_DIR", (dir / "logs").string()},
            {"QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").string()},
            {"QUILLBAY_AGENT_SANDBOX_ROOT", (dir / "sandboxes").string()},
            {"QUILLBAY_SHARED_CACHE_ROOT", (dir / "shared").string()},
            {"PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  // The start of node's run: the adapter floods whole lines, then ends its turn.
  Json intent(const std::string& node, Flood flood) const {
    const std::string run = "run-" + node;
    std::string line(size_t(kLineBytes - 1), 'x');
    if (flood == Flood::answer) {
      const std::string head = R"({"type":"message_delta","provider_item_id":"msg-1","delta":")";
      line = head + std::string(size_t(kLineBytes - 1) - head.size() - 2, 'x') + "\"}";
    }
    const int64_t bytes = (g_flood_mib << 20) / kLineBytes * kLineBytes;  // the stop line starts a line
    return Json{{"runId", run},
                {"assistantNodeId", node},
                {"workspaceId", "ws-1"},
                {"repoPath", repo.path().string()},
                {"parentCommit", base},
                {"agentType", "echo"},
                {"args", Json::array({std::to_string(bytes), line, kStopLine})},
                {"authToken", "t"},
                {"currentUserId", "user-1"},
                {"runContext", {{"runId", run}, {"executionData", {{"parentId", "U"}, {"workspace_id", "ws-1"}}}}}};
  }
};

// The ids of the calls sent: a kv_set every period, a greet half-way, until done() holds.
struct Probes {
  std::vector<int> writes, greets;
};

template <class Done>
Probes probe(Harness& harness, Done&& done) {
  Probes probes;
  auto next = Clock::now();
  for (int64_t i = 0; !done(); ++i) {
    probes.writes.push_back(
        harness.send("kv_set", {{"sessionId", "probe"}, {"key", "k"}, {"value", std::to_string(i)}}));
    std::this_thread::sleep_until(next + kWritePeriod / 2);
    probes.greets.push_back(harness.send("greet", {{"name", "x"}}));
    next += kWritePeriod;
    std::this_thread::sleep_until(next);
  }
  return probes;
}

// The wait of each call; throws on a call that failed.
std::vector<double> waits(Harness& harness, const std::vector<int>& ids) {
  std::vector<double> out;
  for (int id : ids) {
    if (const std::string reply = harness.wait_reply(id); reply.find("\"ok\":") == std::string::npos)
      throw std::runtime_error("a probe failed: " + reply);
    out.push_back(harness.waited_ms(id));
  }
  return out;
}

void writes_beside_floods(benchmark::State& state, Flood flood) {
  for (auto _ : state) {
    World world;
    Harness harness(world.dir / "data", world.env());
    harness.wait_reply(harness.send("greet", {{"name", "ready"}}));

    const auto quiet_until = Clock::now() + std::chrono::seconds(2);
    const Probes quiet = probe(harness, [&] { return Clock::now() >= quiet_until; });
    const std::vector<double> quiet_kv = waits(harness, quiet.writes);

    const auto started = Clock::now();
    for (const auto& node : world.nodes) {
      const int start = harness.send("start_agent_run", {{"intent", world.intent(node, flood)}});
      const std::string reply = harness.wait_reply(start);
      if (reply.find("\"ok\":") == std::string::npos) {
        state.SkipWithError(reply.c_str());
        return;
      }
    }
    const auto bound = started + std::chrono::minutes(15);
    const Probes beside = probe(harness, [&] { return harness.ended() >= world.nodes.size() || Clock::now() > bound; });
    const double flood_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (harness.ended() < world.nodes.size()) {
      state.SkipWithError("the runs did not all end within 15 minutes");
      return;
    }
    const std::vector<double> kv = waits(harness, beside.writes);
    const std::vector<double> greet = waits(harness, beside.greets);
    harness.finish();

    state.counters["kv_calls"] = double(kv.size());
    state.counters["kv_p50_ms"] = quantile(kv, 0.5);
    state.counters["kv_p99_ms"] = quantile(kv, 0.99);
    state.counters["kv_max_ms"] = quantile(kv, 1);
    state.counters["kv_over_1s"] = double(std::count_if(kv.begin(), kv.end(), [](double ms) { return ms > 1000; }));
    state.counters["greet_p50_ms"] = quantile(greet, 0.5);
    state.counters["greet_p99_ms"] = quantile(greet, 0.99);
    state.counters["greet_max_ms"] = quantile(greet, 1);
    state.counters["quiet_kv_p99_ms"] = quantile(quiet_kv, 0.99);
    state.counters["flood_seconds"] = flood_seconds;
  }
}

void BM_KvSetBesideEightTextFloods(benchmark::State& state) { writes_beside_floods(state, Flood::text); }
BENCHMARK(BM_KvSetBesideEightTextFloods)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_KvSetBesideEightAnswerFloods(benchmark::State& state) { writes_beside_floods(state, Flood::answer); }
BENCHMARK(BM_KvSetBesideEightAnswerFloods)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--flood_mib=", 12) == 0) g_flood_mib = std::max<int64_t>(1, std::atoll(argv[i] + 12));
    else if (std::strncmp(argv[i], "--invoke=", 9) == 0) g_invoke = argv[i] + 9;
    else rest.push_back(argv[i]);
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
