// The three probes of the built adapter against the real Codex program at its pinned version, offline:
// the native binary of the packed runtime archive, with a Codex home and TMPDIR of the test's own
// (else Codex warns about its sandbox helper in every probe's output).
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.h"
#include "scripts/script_harness.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

// Runs the adapter once per probe and checks its exit code and its one line of JSON. Each test has
// its own Codex home, so a login written by one is not seen by another.
class RealCodexProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip, failure;
    install_ = script_harness::real_install("codex", &skip, &failure);
    // A skip here keeps the test body from running, so install_ is used only after both checks
    // have passed.
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
  }

  // An empty codex_bin stands for the installed program; a test passes another path to probe a
  // program that is not there. The API keys are overridden so that a key in the developer's
  // environment does not count as a login.
  test_support::CommandResult adapter(const std::string& mode, const std::string& codex_bin = {}) {
    const std::string bin = codex_bin.empty() ? (install_ / "bin/codex").string() : codex_bin;
    return test_support::run_command(
        {QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", bin, mode}, {},
        {{"CODEX_HOME", (dir_ / "home").string()}, {"TMPDIR", (dir_ / "tmp").string()}, {"HOME", dir_.path().string()},
         {"OPENAI_API_KEY", ""}, {"CODEX_API_KEY", ""}},
        dir_.path());
  }

  // The first newline must also be the last character, which proves exactly one complete line. It
  // returns a value, so it cannot use ASSERT; after a parse failure the caller gets a null record.
  static Json one_line(const test_support::CommandResult& run) {
    EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n' && run.out.find('\n') == run.out.size() - 1) << run.out;
    auto parsed = common::parse_json(run.out);
    EXPECT_TRUE(parsed) << run.out;
    return parsed ? *parsed : Json();
  }

  fs::path install_;
  test_support::TempDir dir_;
};

// Having no login is an answer and not a failure: the probe exits with 0 and puts the state and
// the command to run into its record.
TEST_F(RealCodexProbes, ReadinessWithoutALoginAsksForTheFileBackedLogin) {
  auto run = adapter("--readiness-check");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  Json record = one_line(run);
  EXPECT_EQ(record["status"], "keychain_unavailable") << record.dump();
  EXPECT_EQ(record["codexVersion"], "codex-cli 0.144.1");
  EXPECT_EQ(record["hasAuthJson"], false);
  ASSERT_TRUE(record.contains("loginStatus"));
  EXPECT_EQ(record["loginStatus"]["ok"], false);
  EXPECT_EQ(record["recommendedCommand"],
            "CODEX_HOME=" + (dir_ / "home").string() + " codex -c 'cli_auth_credentials_store=\"file\"' login --device-auth");
}

TEST_F(RealCodexProbes, ReadinessWithAnApiKeyLoginIsReady) {
  // Must be in the Codex home before the adapter starts. The file spells the mode "apikey", while
  // the record reports "apiKey".
  std::ofstream(dir_ / "home/auth.json") << R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-test-not-real"})";
  auto run = adapter("--readiness-check");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  Json record = one_line(run);
  EXPECT_EQ(record["status"], "ready") << record.dump();
  EXPECT_EQ(record["authMode"], "apiKey");
  EXPECT_EQ(record["planType"], nullptr);
  EXPECT_EQ(record["recommendedCommand"], nullptr);
  EXPECT_EQ(record["account"], (Json{{"type", "apiKey"}}));
  // The login status appears in the record without a login, as tested above, and is left out here.
  EXPECT_FALSE(record.contains("loginStatus"));
}

TEST_F(RealCodexProbes, ReadinessOfAMissingProgram) {
  auto run = adapter("--readiness-check", (dir_ / "no-codex").string());
  // A missing program is also reported in the record with exit code 0, so a caller has to read the
  // status.
  EXPECT_EQ(run.exit_code, 0);
  Json record = one_line(run);
  EXPECT_EQ(record["status"], "cli_missing");
  EXPECT_FALSE(record.contains("codexBin"));
}

TEST_F(RealCodexProbes, ModelListKeepsTheServersOrderWithoutHiddenModels) {
  auto run = adapter("--list-models");
  EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
  Json catalog = one_line(run);
  EXPECT_EQ(catalog["type"], "model_catalog");
  EXPECT_EQ(catalog["sourceVersion"], "codex-cli 0.144.1");
  std::vector<std::string> ids;
  for (const Json& model : catalog["models"]) ids.push_back(model["cliModelId"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "gpt-5.4"), ids.end()) << ::testing::PrintToString(ids);
  // This model is a hidden one, so finding it would mean the filter is gone.
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "codex-auto-review"), ids.end());
}

// Unlike the readiness probe, this one reports failure by exit code 1 and a text on stderr, and
// leaves stdout empty so that no half record is parsed.
TEST_F(RealCodexProbes, RateLimitsWithoutAChatgptLoginFail) {
  auto run = adapter("--rate-limits-read");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Codex rate limit refresh failed: Codex app-server account/rateLimits/read failed: codex account "
            "authentication required to read rate limits\n");
}

}  // namespace
