// The harness's start when the back-end log is not a regular file: a FIFO in its place (nothing
// reading it) must end the start at once with a message naming the log, not hold it in open().
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(StartupFileReads, ABackendLogThatIsAFifoEndsTheStartWithItsReason) {
  test_support::TempDir root;
  const fs::path logs = root / "logs";
  fs::create_directories(logs);
  const fs::path fifo = logs / "backend.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto started = test_support::run_command({QB_INVOKE_PATH, "--data-dir", (root / "data").string(), "greet",
                                            R"({"name":"x"})"},
                                           {}, {{"QUILLBAY_LOG_DIR", logs.string()}}, root.path());
  EXPECT_NE(started.exit_code, 0);
  EXPECT_EQ(started.out, "");
  EXPECT_NE(started.err.find("Could not write the log " + fifo.string() + ": " + fifo.string() +
                             " is not a regular file; logs are appended to regular files only"),
            std::string::npos)
      << started.err;
  struct stat st;
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // left as it was
}

}  // namespace
