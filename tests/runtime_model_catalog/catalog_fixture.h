// A store on a clock the test moves, an application handle over it that records its events, the
// catalogue commands in a table, and stand-in listing children: shell commands that print a
// catalogue line (and may append to a log and sleep first).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime_model_catalog/background_refresh.h"
#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "db/settings/settings.h"
#include "support/app_release.h"
#include "support/store_fixture.h"
#include "support/thread_census.h"

namespace catalog_test {

using common::Json;
namespace rmc = runtime_model_catalog;

// The store fixture's clock reading, in milliseconds.
inline constexpr int64_t kNowMillis = test_support::StoreFixture::kStartSeconds * 1000;

inline std::string model(const std::string& provider, const std::string& id, const std::string& extra = "") {
  return R"({"provider":")" + provider + R"(","canonicalModelId":")" + id + R"(","cliModelId":")" + id +
         R"(","name":")" + id + R"(","checkedAt":1)" + extra + "}";
}
inline std::string event(const std::string& provider, const std::string& models, const std::string& extra = "") {
  return R"({"type":"model_catalog","provider":")" + provider + R"(","checkedAt":1700000000000,"models":[)" + models +
         "]" + extra + "}";
}

class CatalogFixture : public test_support::ThreadsEndWithTheTest, public test_support::StoreFixture {
 public:
  void SetUp() override {
    StoreFixture::SetUp();
    app::AppOptions options;
    options.dirs = platform::app_dirs_under(dir.path());
    options.clock = clock;
    options.worker_threads = 1;
    options.event_sink = [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), payload);
    };
    app.emplace(std::move(options));
    app->manage(store);
    page_commands::register_runtime_model_catalog_commands(table);
  }
  // The application goes first: a listing may still send an event after the test body returned.
  void TearDown() override {
    app->stop_services();
    EXPECT_TRUE(test_support::release_app(app)) << "work the application started still held it after the test";
  }

  // A stand-in listing: per provider, a shell script run as the child.
  void stand_in(std::map<std::string, std::string> scripts) {
    app->manage(std::make_shared<rmc::CatalogListingOverride>(rmc::CatalogListingOverride{
        [scripts](const app::AppHandle&, std::string_view provider) -> Result<rmc::ListingChild> {
          auto it = scripts.find(std::string(provider));
          if (it == scripts.end()) return fail("no stand-in for " + std::string(provider));
          rmc::ListingChild child;
          child.command = child_process::Command("/bin/sh");
          child.command.args({"-c", it->second});
          child.profile_id = provider == "opencode" ? std::nullopt : std::optional<std::string>("p-" + std::string(provider));
          child.secret_texts = {"secret-of-the-profile"};
          return child;
        }}));
  }
  static std::string prints(const std::string& line) { return "printf '%s\\n' '" + line + "'"; }

  command_registry::Reply call(std::string_view name, const std::string& args = "{}") {
    return command_registry::invoke_and_wait(table, *app, name, command_registry::Payload::parse(args).value());
  }
  void put(const std::string& key, const std::string& text) {
    ASSERT_TRUE(store->write([&](db::Tx& tx) { return db::settings::local_app_kv_set(tx, key, text); }));
  }
  std::vector<std::pair<std::string, Json>> recorded() {
    std::lock_guard lock(mutex);
    return events;
  }

  std::optional<app::AppHandle> app;
  command_registry::CommandTable table;
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

}  // namespace catalog_test
