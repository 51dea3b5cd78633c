// Account checks.
//
// Check all: check_all_login_profile_readiness over N profiles whose checks block (a stand-in
// adapter that waits on a FIFO), against its floor in the same run, the raw profile list plus N
// status writes (goal at 50 profiles: within 2x; the time per profile flat from 10 to 100).
// Failure message: live_check_failure_with_log over 100 KiB and 1 MiB of output with nothing telling
// in it (goal: 10x the input within 12x the time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "login/account_checks.h"
#include "login/fake_keyring.h"
#include "login/keyring_credential_vault.h"
#include "login/login_profiles.h"
#include "login/readiness_coordinator.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  explicit Fixture(int profiles) : app(test_support::make_test_app(tmp.path())) {
    setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
    store = db::Store::open(app.dirs().data_dir).value();
    app.manage(store);
    app.manage(std::make_shared<login_profiles::KeyringOverride>(login_profiles::KeyringOverride{&keyring}));
    const std::string gate = (tmp.path() / "gate").string();
    if (::mkfifo(gate.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    auto overrides = std::make_shared<login_profiles::AccountCheckOverrides>();
    overrides->program = [gate](const app::AppHandle&, std::string_view) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"/bin/sh", "-c",
                                      "read -r _ < '" + gate + "'; echo '{\"status\":\"ready\"}'"};
    };
    app.manage(overrides);
    login_profiles::KeyringCredentialVault vault(keyring);
    for (int i = 0; i < profiles; ++i) {
      login_profiles::UpsertLoginProfileRequest r;
      r.id = "p" + std::to_string(i);
      r.provider = "claude";
      r.auth_type = "claude_api_key";
      r.display_name = *r.id;
      r.secret = "sk-ant-api03-benchmark-key-" + std::to_string(1000000 + i);
      if (!login_profiles::upsert_login_profile_with_vault(*store, vault, r)) throw std::runtime_error("save failed");
      ids.push_back(*r.id);
    }
  }
  // Lets every blocked check finish and waits for it, untimed: one line per child, kept in the
  // pipe while this end is open, so a child that opens the gate late still finds its line.
  void finish_checks() {
    const int fd = ::open((tmp.path() / "gate").c_str(), O_RDWR);
    const std::string lines(ids.size(), '\n');
    if (fd < 0 || ::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
      throw std::runtime_error("gate failed");
    for (const auto& id : ids)
      while (login_profiles::readiness_check_running(id)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
  }
  test_support::TempDir tmp;
  login_test::FakeKeyring keyring;
  app::AppHandle app;
  std::shared_ptr<db::Store> store;
  std::vector<std::string> ids;
};

void BM_CheckAllProfiles(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto listed = login_profiles::check_all_login_profile_readiness(f.app, f.store);
    if (!listed || listed->size() != f.ids.size()) state.SkipWithError("check all failed");
    state.PauseTiming();
    f.finish_checks();
    state.ResumeTiming();
  }
  state.counters["per_profile"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CheckAllProfiles)->Arg(10)->Arg(50)->Arg(100)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawListAndStatusWrites(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto listed = f.store->read([](db::ReadTx& tx) { return db::login_profiles::list_login_profiles(tx); });
    if (!listed) state.SkipWithError("list failed");
    for (const auto& id : f.ids) {
      auto marked = f.store->write([&](db::Tx& tx) {
        return db::login_profiles::mark_login_profile_status(tx, id, "checking", std::string("Testing"), std::nullopt,
                                                             tx.now_unix_seconds());
      });
      if (!marked) state.SkipWithError("write failed");
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_RawListAndStatusWrites)->Arg(50)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LiveCheckFailureMessage(benchmark::State& state) {
  test_support::TempDir tmp;
  app::AppHandle app = test_support::make_test_app(tmp.path());
  const size_t bytes = static_cast<size_t>(state.range(0));
  // Stack frames and markers only: every line is looked at and none is taken but the first.
  std::string out, err;
  while (err.size() < bytes) err += "    at Module._compile (node:internal/modules/cjs/loader:1554:14)\n   ^^^^\n";
  while (out.size() < bytes) out += "{\"type\":\"progress\",\"n\":1}\nplain words that are not json\n";
  for (auto _ : state) {
    auto failure = login_profiles::live_check_failure_with_log("benchmark", app, out, err);
    benchmark::DoNotOptimize(failure);
    state.PauseTiming();
    fs::remove(app.dirs().data_dir / "logs" / "live-checks.log");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * bytes));
}
BENCHMARK(BM_LiveCheckFailureMessage)->Arg(100 << 10)->Arg(1 << 20)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
