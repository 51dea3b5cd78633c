// The harness and the store file: several processes starting on one fresh folder, what a clean
// exit leaves on disk, and arguments nested too deep to parse.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class HarnessStore : public ::testing::Test {
 protected:
  test_support::CommandResult invoke(std::vector<std::string> args) const {
    std::vector<std::string> argv{QB_INVOKE_PATH, "--data-dir", data().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_command(argv, {}, {{"QUILLBAY_LOG_DIR", (dir_ / "logs").string()},
                                                {"HOME", dir_.path().string()}});
  }
  fs::path data() const { return dir_ / "data"; }
  fs::path db_file() const { return data() / "telemetry.db"; }
  test_support::TempDir dir_;
};

TEST_F(HarnessStore, SeveralStartsOnOneFreshFolderAllSucceedAndAgreeOnTheIdentity) {
  constexpr int kStarts = 6;
  std::vector<test_support::CommandResult> results(kStarts);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i)
    starts.emplace_back([&, i] { results[i] = invoke({"get_local_identity", "{}"}); });
  for (auto& t : starts) t.join();
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_EQ(results[i].exit_code, 0) << "start " << i << ": " << results[i].err;
    EXPECT_EQ(results[i].out, results[0].out) << "start " << i;
  }
}

TEST_F(HarnessStore, AfterACleanExitTheDatabaseFileHoldsEverything) {
  for (const std::vector<std::string>& door : {std::vector<std::string>{"get_local_identity", "{}"},
                                               std::vector<std::string>{"--session"}}) {
    auto run = invoke(door);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::error_code ec;
    const auto wal = fs::file_size(db_file().string() + "-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << "the write-ahead log still holds " << wal << " bytes";
    // Read without the log: the tables and the identity are in the file itself.
    fs::remove(db_file().string() + "-wal", ec);
    auto tables = test_support::run_command(
        {"sqlite3", db_file().string(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                        "'sqlite_%'; SELECT count(*) FROM local_app_kv"});
    EXPECT_EQ(tables.out, "26\n2\n") << tables.err;
  }
}

TEST_F(HarnessStore, AnArgumentNestedTooDeepIsRefusedNotWalked) {
  // As deep as one command-line argument can carry (the kernel caps one at 128 KiB).
  const std::string deep = std::string(60'000, '[') + std::string(60'000, ']');
  auto run = invoke({"upsert_local_node", R"({"workspaceId":"w","nodeId":"n","payload":)" + deep + "}"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("recursion limit exceeded"), std::string::npos) << run.err.substr(0, 500);
}

}  // namespace
