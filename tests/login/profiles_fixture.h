// A real store in a temporary directory, an in-memory keyring behind the keyring vault, and an
// application handle whose events are recorded. The back-end log of the whole test process goes
// to one temporary directory (the log directory is fixed once per process).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "log/logging.h"
#include "db/settings_store_fixture.h"
#include "fake_keyring.h"
#include "login/keyring_credential_vault.h"
#include "login/login_profiles.h"
#include "support/app_release.h"
#include "support/temp_dir.h"
#include "support/thread_census.h"

namespace login_test {

using login_profiles::LoginProfile;
using login_profiles::UpsertLoginProfileRequest;

// The process's log directory, set before the first log line.
inline const std::filesystem::path& process_log_dir() {
  static test_support::TempDir dir;
  static bool set = (setenv("QUILLBAY_LOG_DIR", dir.path().c_str(), 1), true);
  (void)set;
  return dir.path();
}

inline std::string backend_log_text() {
  std::ifstream in(process_log_dir() / "backend.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProfilesFixture : public test_support::ThreadsEndWithTheTest, public settings_test::StoreFixture {
 public:
  void SetUp() override {
    StoreFixture::SetUp();
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    process_log_dir();
    app::AppOptions options;
    options.dirs = platform::app_dirs_under(dir.path());
    options.worker_threads = 1;
    options.event_sink = [this](std::string_view event, const common::Json& payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(event), payload);
    };
    app.emplace(std::move(options));
    ASSERT_TRUE(logging::init_logging(app->log_context()));
  }

  // The application goes first: a sign-in's finisher may still send an event or reach the keyring.
  void TearDown() override {
    EXPECT_TRUE(test_support::release_app(app)) << "work the application started still held it after the test";
    StoreFixture::TearDown();
  }

  static UpsertLoginProfileRequest request(std::string provider, std::string auth_type,
                                           std::optional<std::string> secret, std::optional<std::string> id = {},
                                           std::string display_name = "Work") {
    UpsertLoginProfileRequest r;
    r.id = std::move(id);
    r.provider = std::move(provider);
    r.auth_type = std::move(auth_type);
    r.secret = std::move(secret);
    r.display_name = std::move(display_name);
    return r;
  }

  Result<LoginProfile> upsert(const UpsertLoginProfileRequest& r) {
    return login_profiles::upsert_login_profile_with_vault(*store, vault, r);
  }
  LoginProfile saved(const UpsertLoginProfileRequest& r) {
    auto result = upsert(r);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(LoginProfile{});
  }

  std::optional<std::string> item(const std::string& id) {
    return keyring.item(std::string(login_profiles::kLoginProfilesService), login_profiles::secret_account_id(id));
  }
  void put_item(const std::string& id, const std::string& secret) {
    keyring.put(std::string(login_profiles::kLoginProfilesService), login_profiles::secret_account_id(id), secret);
  }
  int64_t profile_rows() { return integer("SELECT COUNT(*) FROM login_profiles"); }

  std::vector<std::pair<std::string, common::Json>> recorded_events() {
    std::lock_guard lock(events_mutex);
    return events;
  }

  test_support::TempDir config;
  FakeKeyring keyring;
  login_profiles::KeyringCredentialVault vault{keyring};
  // The events outlive the application: its threads may still send one while it is torn down.
  std::mutex events_mutex;
  std::vector<std::pair<std::string, common::Json>> events;
  std::optional<app::AppHandle> app;
};

}  // namespace login_test
