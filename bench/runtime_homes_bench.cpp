// Per-profile runtime homes and credential materialisation.
//
// Home: preparing a Codex profile home from a ~/.codex holding 200 skill files (40 skills of five
// files) against a raw recursive copy of the same tree in the same run (goal: within 1.5x).
// Materialise: resolving a "codex_api_key" profile (row, keyring secret, environment) against a
// raw row read plus the same vault read (goal: within 1.2x). The keyring is a real gnome-keyring
// on a private bus that the benchmark starts itself.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "login/credentials.h"
#include "login/keyring_credential_vault.h"
#include "login/login_profiles.h"
#include "login/runtime_homes.h"
#include "support/secret_service_daemon.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Building it points HOME at a temporary directory and clears CODEX_HOME for the whole process,
// and nothing restores them. The source tree goes under home and the results under root, so no
// copy ends up inside the tree being copied. Members are initialised before the constructor body,
// so both directories are there when it runs.
struct HomeFixture {
  HomeFixture() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("CODEX_HOME");
    const fs::path global = home / ".codex";
    fs::create_directories(global);
    std::ofstream(global / "config.toml") << "model = \"gpt-5.4\"\ncli_auth_credentials_store = \"keyring\"\n";
    std::ofstream(global / "AGENTS.md") << "Answer briefly.\n";
    // 40 skills of 5 files of 2048 bytes make 409,600 bytes. Contents depend on the file number
    // alone: part-0 is all 'a' and part-4 all 'e' in every skill.
    for (int skill = 0; skill < 40; ++skill) {
      const fs::path dir = global / "skills" / ("skill-" + std::to_string(skill));
      fs::create_directories(dir);
      for (int file = 0; file < 5; ++file)
        std::ofstream(dir / ("part-" + std::to_string(file) + ".md")) << std::string(2048, 'a' + file);
    }
  }
  test_support::TempDir home, root;
};

// The tree is built on the first call and shared by both home benchmarks, which call this before
// their loops so that building it isn't timed.
HomeFixture& homes() {
  static HomeFixture f;
  return f;
}

void BM_PrepareCodexHome(benchmark::State& state) {
  auto& f = homes();
  for (auto _ : state) {
    // The profile id stays the same and nothing is removed between rounds, so later rounds meet
    // what the first one left under root.
    auto home = login_profiles::prepare_codex_profile_home(f.root.path(), "bench-profile");
    if (!home) state.SkipWithError(home.error().c_str());
  }
}
BENCHMARK(BM_PrepareCodexHome)->Unit(benchmark::kMillisecond);

void BM_RawRecursiveCopyOfTheSameTree(benchmark::State& state) {
  auto& f = homes();
  const fs::path target = f.root / "raw-copy";
  for (auto _ : state) {
    // Without this, the second round would throw, because fs::copy reports an error for a file
    // that already exists. The removal counts towards the measured time.
    fs::remove_all(target);
    fs::copy(f.home / ".codex", target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}
BENCHMARK(BM_RawRecursiveCopyOfTheSameTree)->Unit(benchmark::kMillisecond);

// Members are destroyed in reverse order, so the vault and this reference to the store go before
// the directory that holds the data.
struct ProfileFixture {
  ProfileFixture() {
    if (!test_support::SecretServiceDaemon::shared().running()) throw std::runtime_error("no Secret Service");
    ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    store = db::Store::open(tmp / "data").value();
    login_profiles::UpsertLoginProfileRequest request;
    request.id = "bench-codex-key";
    request.provider = "codex";
    request.auth_type = "codex_api_key";
    request.display_name = "Bench";
    request.secret = "sk-proj-bench-0000000000000000000000";
    request.config = {{"openai_org_id", "org-bench"}};
    // Saving through the same store and vault that the benchmarks read gives both sides the same
    // row and secret.
    if (auto saved = login_profiles::upsert_login_profile_with_vault(*store, vault, request); !saved)
      throw std::runtime_error(saved.error());
  }
  test_support::TempDir tmp;
  std::shared_ptr<db::Store> store;
  login_profiles::KeyringCredentialVault vault;
};

ProfileFixture& profiles() {
  static ProfileFixture f;
  return f;
}

void BM_MaterializeCodexApiKeyProfile(benchmark::State& state) {
  auto& f = profiles();
  for (auto _ : state) {
    auto credentials = login_profiles::resolve_runtime_credentials(*f.store, f.vault, "bench-codex-key", f.tmp / "cache");
    if (!credentials) state.SkipWithError(credentials.error().c_str());
    benchmark::DoNotOptimize(credentials);
  }
}
BENCHMARK(BM_MaterializeCodexApiKeyProfile)->Unit(benchmark::kMicrosecond);

void BM_RawRowReadAndVaultRead(benchmark::State& state) {
  auto& f = profiles();
  // Derived once outside the loop, so the raw side times just the two reads.
  const std::string account = login_profiles::secret_account_id("bench-codex-key");
  for (auto _ : state) {
    auto row = f.store->read([](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, "bench-codex-key"); });
    auto secret = f.vault.get_secret(account);
    if (!row || !secret) state.SkipWithError("raw read failed");
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_RawRowReadAndVaultRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
