// Login profiles over a real gnome-keyring on a private bus (started by the benchmark itself).
//
// Gate: the launch gate on a ready profile against its floor in the same run, a raw row read plus
// a raw libsecret lookup of the same item (goal: within 1.2x).
// Upsert: a new secret for one profile among N of the same type reads each other profile's secret
// once for the duplicate test, so the time grows linearly (goal: 10 -> 100 within 12x).
#include <benchmark/benchmark.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "app/app_handle.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "login/keyring_credential_vault.h"
#include "login/launch_gate.h"
#include "login/login_profiles.h"
#include "support/secret_service_daemon.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

struct Fixture {
  Fixture() {
    if (!test_support::SecretServiceDaemon::shared().running()) throw std::runtime_error("no Secret Service");
    setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    auto opened = db::Store::open(tmp / "data");
    if (!opened) throw std::runtime_error(opened.error());
    store = *opened;
  }
  login_profiles::LoginProfile save(const std::string& id, const std::string& secret) {
    login_profiles::UpsertLoginProfileRequest request;
    request.id = id;
    request.provider = "claude";
    request.auth_type = "claude_api_key";
    request.display_name = id;
    request.secret = secret;
    auto saved = login_profiles::upsert_login_profile_with_vault(*store, vault, request);
    if (!saved) throw std::runtime_error(saved.error());
    return *saved;
  }

  test_support::TempDir tmp;
  std::shared_ptr<db::Store> store;
  login_profiles::KeyringCredentialVault vault;
  app::AppHandle app = test_support::make_test_app(tmp.path());
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string key_of(const std::string& id) { return "sk-ant-api03-" + id + "-000000000000000000000000"; }

const char* kGateProfile = "gate-profile";

void prepare_gate_profile() {
  static bool done = [] {
    auto& f = fixture();
    f.save(kGateProfile, key_of(kGateProfile));
    auto marked = f.store->write([](db::Tx& tx) {
      return db::login_profiles::mark_login_profile_status(tx, kGateProfile, "ready", std::nullopt, std::nullopt, 1);
    });
    if (!marked)
      throw std::runtime_error("mark failed");
    return true;
  }();
  (void)done;
}

void BM_GateOnReadyProfile(benchmark::State& state) {
  prepare_gate_profile();
  auto& f = fixture();
  for (auto _ : state) {
    auto ready = login_profiles::ensure_login_profile_ready_with_vault(f.app, *f.store, f.vault, kGateProfile);
    if (!ready) state.SkipWithError(ready.error().c_str());
    benchmark::DoNotOptimize(ready);
  }
}
BENCHMARK(BM_GateOnReadyProfile)->Unit(benchmark::kMicrosecond);

void BM_RawRowReadAndSecretLookup(benchmark::State& state) {
  prepare_gate_profile();
  auto& f = fixture();
  const std::string account = login_profiles::secret_account_id(kGateProfile);
  static const SecretSchema schema = {
      "com.quillbay.quillbay.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  for (auto _ : state) {
    auto row = f.store->read([](db::ReadTx& tx) { return db::login_profiles::get_login_profile(tx, kGateProfile); });
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "service",
                                                std::string(login_profiles::kLoginProfilesService).c_str(), "account",
                                                account.c_str(), nullptr);
    if (!row || !secret) state.SkipWithError("raw read failed");
    if (error) g_error_free(error);
    secret_password_free(secret);
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_RawRowReadAndSecretLookup)->Unit(benchmark::kMicrosecond);

// N profiles of one type exist ("n{N}-{i}"); each iteration gives the first a fresh secret.
void BM_UpsertAmongProfilesOfOneType(benchmark::State& state) {
  auto& f = fixture();
  const int n = static_cast<int>(state.range(0));
  const std::string prefix = "n" + std::to_string(n) + "-";
  for (int i = 0; i < n; ++i) f.save(prefix + std::to_string(i), key_of(prefix + std::to_string(i)));
  int round = 0;
  for (auto _ : state) {
    f.save(prefix + "0", key_of(prefix + "round" + std::to_string(++round)));
  }
  state.counters["profiles"] = n;
}
BENCHMARK(BM_UpsertAmongProfilesOfOneType)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
