#include "log/logging.h"
#include "log/backend_log_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/log_fixture.h"

namespace {

namespace fs = std::filesystem;
using log_test::read_file;
using log_test::write_file;
using logging::kFileCap;


// This test program doubles as the second log writer of LogAppendsAcrossProcesses: started again
// with QB_LOG_TEST_WRITER="{path}|{writer}|{lines}", it appends its lines to the path one append
// each and exits before any test runs (1 when an append failed).
std::string writer_line(int writer, int i) {
  char head[32];
  std::snprintf(head, sizeof head, "w%d-%06d-", writer, i);
  return head + std::string(180, static_cast<char>('a' + writer));
}

const bool kRanAsWriter = [] {
  const char* setting = std::getenv("QB_LOG_TEST_WRITER");
  if (!setting) return false;
  std::string text(setting);
  const size_t a = text.find('|'), b = text.rfind('|');
  const fs::path path = text.substr(0, a);
  const int writer = std::atoi(text.substr(a + 1, b - a - 1).c_str());
  const int lines = std::atoi(text.substr(b + 1).c_str());
  for (int i = 0; i < lines; ++i)
    if (auto appended = logging::append_lines(path, {writer_line(writer, i)}); !appended) {
      std::fprintf(stderr, "append %d failed: %s\n", i, appended.error().c_str());
      std::_Exit(1);
    }
  std::_Exit(0);
}();

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<uint64_t> size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

TEST(AppendLines, CapsEntriesOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string entry;
    std::string written;
  };
  const std::string suffix = " [truncated from 65537 bytes]";
  const Case cases[] = {
      {"exactly at the cap", std::string(65536, 'a'), std::string(65536, 'a')},
      {"one byte over", std::string(65537, 'a'), std::string(65507, 'a') + suffix},
      // The cut at 65,507 would split the euro sign that starts at 65,506; it moves before it.
      {"cut inside a character", std::string(65506, 'a') + euro + std::string(28, 'b'),
       std::string(65506, 'a') + suffix},
      // An entry is one line, whatever it holds: a second line could pass for the application's own.
      {"line breaks and controls escaped", "legit\n[1797000000000] [AUTH] forged\r\x1b[2J\x7f\ttab",
       "legit\\n[1797000000000] [AUTH] forged\\r\\u{1b}[2J\\u{7f}\ttab"},
      {"escaping before the cap", std::string(65535, 'a') + "\n", std::string(65507, 'a') + " [truncated from 65537 bytes]"},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    ASSERT_TRUE(logging::append_lines(dir / "a.log", {c.entry})) << c.name;
    std::string content = read_file(dir / "a.log");
    EXPECT_EQ(content, c.written + "\n") << c.name;
    EXPECT_LE(content.size() - 1, logging::kLineCap) << c.name;
  }
}

TEST(AppendLines, BatchKeepsNewestEntriesThatFit) {
  test_support::TempDir dir;
  // An old short entry, then 130 full-size entries: only 127 of those fit in 8 MiB, and the short
  // one still fits after the older full-size ones were dropped.
  std::vector<std::string> entries{"old short entry"};
  for (int i = 0; i < 130; ++i) entries.push_back(std::string(logging::kLineCap, static_cast<char>('A' + i % 26)));
  ASSERT_TRUE(logging::append_lines(dir / "a.log", entries));

  auto lines = lines_of(read_file(dir / "a.log"));
  ASSERT_EQ(lines.size(), 128u);
  EXPECT_EQ(lines[0], "old short entry");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], entries[i + 3]) << i;
  EXPECT_LE(*size_of(dir / "a.log"), kFileCap);
}

TEST(AppendLines, RotatesAndDiscardsByTheFileCap) {
  // Sizes before one append of "x" (two bytes with its line feed), and after; nullopt is no file.
  using Size = std::optional<uint64_t>;
  struct Case {
    const char* name;
    Size file, first, second;
    Size file_after, first_after, second_after;
  };
  const Size none;
  const Case cases[] = {
      {"ends exactly at the cap", kFileCap - 2, 10, 20, kFileCap, 10, 20},
      {"one byte over rotates", kFileCap - 1, 10, 20, 2, kFileCap - 1, 10},
      {"rotation without a first sibling", kFileCap - 1, none, 20, 2, kFileCap - 1, none},
      {"oversized file is discarded", kFileCap + 1, 10, none, 2, 10, none},
      {"oversized siblings are deleted", 5, kFileCap + 1, kFileCap + 1, 7, none, none},
      {"missing file is created", none, none, none, 2, none, none},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    const fs::path log = dir / "backend.log";
    auto make = [](const fs::path& path, Size size) {
      if (!size) return;
      write_file(path, "");
      fs::resize_file(path, *size);
    };
    make(log, c.file);
    make(dir / "backend.log.1", c.first);
    make(dir / "backend.log.2", c.second);

    ASSERT_TRUE(logging::append_lines(log, {"x"})) << c.name;
    EXPECT_EQ(size_of(log), c.file_after) << c.name;
    EXPECT_EQ(size_of(dir / "backend.log.1"), c.first_after) << c.name;
    EXPECT_EQ(size_of(dir / "backend.log.2"), c.second_after) << c.name;
    std::string content = read_file(log);
    EXPECT_TRUE(content.ends_with("x\n")) << c.name;
  }
}

TEST(AppendLines, SiblingNames) {
  EXPECT_EQ(logging::sibling_path("/l/backend.log", 1), fs::path("/l/backend.log.1"));
  EXPECT_EQ(logging::sibling_path("/l/backend.log", 2), fs::path("/l/backend.log.2"));
  EXPECT_EQ(logging::sibling_path("/l/\xff.log", 1), fs::path("/l/quillbay.log.1"));
  EXPECT_EQ(logging::sibling_path("/l/", 2), fs::path("/l/quillbay.log.2"));
}

TEST(AppendLines, EmptyListCreatesTheFileAndWritesNothing) {
  test_support::TempDir dir;
  ASSERT_TRUE(logging::append_lines(dir / "a.log", {}));
  EXPECT_EQ(size_of(dir / "a.log"), 0u);
}

TEST(AppendLines, FailuresAreTheSystemTextAndWriteNothing) {
  test_support::TempDir dir;
  write_file(dir / "plain-file", "");
  fs::create_directory(dir / "a-directory");
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing" / "a.log", "No such file or directory (os error 2)"},
      {dir / "plain-file" / "a.log", "Not a directory (os error 20)"},
      {dir / "a-directory", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto appended = logging::append_lines(c.path, {"line"});
    ASSERT_FALSE(appended) << c.path;
    EXPECT_EQ(appended.error(), c.error);
  }
  EXPECT_EQ(read_file(dir / "plain-file"), "");
}

TEST(AppendLines, ConcurrentAppendsAcrossRotationLoseAndSplitNothing) {
  test_support::TempDir dir;
  const fs::path log = dir / "backend.log";
  constexpr int kThreads = 8, kLinesEach = 170;
  auto line_for = [](int thread, int i) {
    std::string head = "t" + std::to_string(thread) + "-" + std::to_string(i) + "-";
    return head + std::string(8000 + static_cast<size_t>(i % 7) * 13, static_cast<char>('a' + thread));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) ASSERT_TRUE(logging::append_lines(log, {line_for(t, i)}));
    });
  for (auto& t : threads) t.join();

  // About 11 MB in all: the file rotated once, and the file with its first sibling hold everything.
  std::multiset<std::string> seen;
  for (const fs::path& p : {log, dir / "backend.log.1", dir / "backend.log.2"}) {
    if (!fs::exists(p)) continue;
    EXPECT_LE(*size_of(p), kFileCap);
    for (auto& line : lines_of(read_file(p))) seen.insert(line);
  }
  EXPECT_TRUE(fs::exists(dir / "backend.log.1"));
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLinesEach; ++i) expected.insert(line_for(t, i));
  EXPECT_TRUE(seen == expected) << "lines seen " << seen.size() << " of " << expected.size();
}

// Every append opens the file the path names and reads its size from disk: whatever another
// process did to it just before, the next line goes to the file as it stands.
TEST(AppendLines, FollowAFileThatAnotherWriterDeletesRotatesOrGrows) {
  test_support::TempDir dir;
  const fs::path log = dir / "backend.log";
  ASSERT_TRUE(logging::append_lines(log, {"first"}));

  fs::remove(log);  // deleted: the next line makes a new file
  ASSERT_TRUE(logging::append_lines(log, {"after delete"}));
  EXPECT_EQ(read_file(log), "after delete\n");

  fs::rename(log, dir / "backend.log.1");  // rotated by another process
  ASSERT_TRUE(logging::append_lines(log, {"after rotation"}));
  EXPECT_EQ(read_file(log), "after rotation\n");
  EXPECT_EQ(read_file(dir / "backend.log.1"), "after delete\n");

  fs::resize_file(log, kFileCap - 1);  // grown by another process: this line rotates it
  ASSERT_TRUE(logging::append_lines(log, {"y"}));
  EXPECT_EQ(read_file(log), "y\n");
  EXPECT_EQ(size_of(dir / "backend.log.1"), kFileCap - 1);
  EXPECT_EQ(read_file(dir / "backend.log.2"), "after delete\n");
}

// Rotation is decided on the sizes on disk at each append, whoever wrote them.
TEST(AppendLines, TheSizeOnDiskDecidesRotation) {
  // Entries of at most the line cap that take `bytes` with their line feeds.
  auto entries_taking = [](uint64_t bytes, char fill) {
    std::vector<std::string> entries;
    for (; bytes > logging::kLineCap; bytes -= logging::kLineCap + 1) entries.emplace_back(logging::kLineCap, fill);
    entries.emplace_back(bytes - 1, fill);
    return entries;
  };
  test_support::TempDir dir;
  const fs::path log = dir / "backend.log";
  ASSERT_TRUE(logging::append_lines(log, entries_taking(kFileCap - 1, 'a')));
  ASSERT_TRUE(logging::append_lines(log, {"x"}));  // one byte past the cap: rotates
  EXPECT_EQ(read_file(log), "x\n");
  EXPECT_EQ(size_of(dir / "backend.log.1"), kFileCap - 1);

  // Emptied by another process just after this one nearly filled it: the line fits.
  ASSERT_TRUE(logging::append_lines(log, entries_taking(kFileCap - 4, 'b')));
  fs::resize_file(log, 0);
  ASSERT_TRUE(logging::append_lines(log, {"fits"}));
  EXPECT_EQ(read_file(log), "fits\n");
  EXPECT_EQ(size_of(dir / "backend.log.1"), kFileCap - 1);
  EXPECT_FALSE(fs::exists(dir / "backend.log.2"));
}

// Two processes append to one log near its cap, each line in an append of its own: the log rotates
// under them, yet no file passes the cap, every line is there once, and each writer's lines come in
// its order across the generations (none went into a file after it was rotated out).
TEST(LogAppendsAcrossProcesses, NoFilePassesTheCapAndNoLineIsLost) {
  constexpr int kWriters = 2, kLinesEach = 4000;  // 1.6 MB in all: one rotation
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_support::TempDir dir;
    const fs::path log = dir / "backend.log";
    write_file(log, "");
    fs::resize_file(log, kFileCap - 600 * 1024 - 1);
    std::ofstream(log, std::ios::binary | std::ios::app) << '\n';  // the prefill ends its line
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
      const std::string setting = "QB_LOG_TEST_WRITER=" + log.string() + "|" + std::to_string(w) + "|" +
                               std::to_string(kLinesEach);
      std::vector<char*> env;
      for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QB_LOG_TEST_WRITER=", 19) != 0) env.push_back(*e);
      env.push_back(const_cast<char*>(setting.c_str()));
      env.push_back(nullptr);
      char arg0[] = "log-writer";
      char* argv[] = {arg0, nullptr};
      pid_t pid = 0;
      ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    }

    std::map<int, std::vector<int>> order;  // per writer, its line numbers in generation order
    for (const fs::path& p : {dir / "backend.log.2", dir / "backend.log.1", log}) {
      if (!fs::exists(p)) continue;
      EXPECT_LE(*size_of(p), kFileCap) << p;
      for (const std::string& line : lines_of(read_file(p))) {
        if (line.empty() || line[0] != 'w') continue;
        int writer = 0, i = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "w%d-%d-", &writer, &i), 2) << line.substr(0, 40);
        EXPECT_EQ(line, writer_line(writer, i));
        order[writer].push_back(i);
      }
    }
    for (int w = 0; w < kWriters; ++w) {
      std::vector<int> expected(kLinesEach);
      for (int i = 0; i < kLinesEach; ++i) expected[i] = i;
      EXPECT_TRUE(order[w] == expected) << "writer " << w << ": " << order[w].size() << " of " << kLinesEach
                                        << " lines, in order: " << std::is_sorted(order[w].begin(), order[w].end());
    }
    // The lines filled the file once: one rotation, the prefilled file now the first sibling.
    EXPECT_TRUE(fs::exists(dir / "backend.log.1"));
    EXPECT_FALSE(fs::exists(dir / "backend.log.2"));
  }
}

// A log path that names a FIFO (or another non-regular file) is refused at once, with or without a
// reader on the other end, and nothing is written into it; the start-up's first log line fails the
// same way instead of waiting for a reader forever.
TEST(StartupFileReads, ALogFileReplacedByAFifoIsRefusedWithoutBlocking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child's log directory is not yet fixed
  test_support::TempDir dir;
  const fs::path fifo = dir / "backend.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refusal = fifo.string() + " is not a regular file; logs are appended to regular files only";
  auto alone = logging::append_lines(fifo, {"line"});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), refusal);

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto read_by_someone = logging::append_lines(fifo, {"line"});
  ASSERT_FALSE(read_by_someone);
  EXPECT_EQ(read_by_someone.error(), refusal);
  char buffer[16];
  EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
  ::close(reader);
  EXPECT_FALSE(fs::exists(dir / "backend.log.1"));

  EXPECT_EXIT(
      {
        setenv("QUILLBAY_LOG_DIR", dir.path().c_str(), 1);
        auto started = logging::init_logging(log_test::make_context(dir / "data"));
        std::fprintf(stderr, "%s\n", started ? "started" : started.error().c_str());
        std::exit(started ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "Could not write the log .*backend.log: .*is not a regular file");
}


// Resolution reads the environment and the working directory; both are restored afterwards.
class ResolveLogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::current_path();
    if (const char* env = std::getenv("QUILLBAY_LOG_DIR")) saved_env_ = env;
  }
  void TearDown() override {
    fs::current_path(cwd_);
    if (saved_env_) setenv("QUILLBAY_LOG_DIR", saved_env_->c_str(), 1);
    else unsetenv("QUILLBAY_LOG_DIR");
  }
  fs::path cwd_;
  std::optional<std::string> saved_env_;
};

TEST_F(ResolveLogDir, FirstApplicableRuleWins) {
  test_support::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "quillbay" / "src");
  fs::create_directories(root / "elsewhere");
  fs::create_directories(root / "gone");
  auto app = log_test::make_context(root / "data");
  struct Case {
    const char* name;
    std::optional<std::string> env;
    fs::path cwd;
    fs::path expected;
  };
  const Case cases[] = {
      {"environment wins", "/var/x/logs", root / "quillbay", "/var/x/logs"},
      {"empty environment value is the working directory", "", root / "quillbay", ""},
      {"relative environment value is kept", "rel/logs", root / "elsewhere", "rel/logs"},
      {"value that is not UTF-8 counts as unset", "/tmp/\xff", root / "quillbay", root / "quillbay" / "runtime-logs"},
      {"back-end source folder", std::nullopt, root / "quillbay" / "src", root / "quillbay" / "runtime-logs"},
      {"development root folder", std::nullopt, root / "quillbay", root / "quillbay" / "runtime-logs"},
      {"anywhere else", std::nullopt, root / "elsewhere", root / "data" / "logs"},
  };
  for (const Case& c : cases) {
    if (c.env) setenv("QUILLBAY_LOG_DIR", c.env->c_str(), 1);
    else unsetenv("QUILLBAY_LOG_DIR");
    fs::current_path(c.cwd);
    auto dir = logging::resolve_log_dir(app);
    ASSERT_TRUE(dir) << c.name;
    EXPECT_EQ(*dir, c.expected) << c.name;
  }

  // A working directory that cannot be read is skipped.
  unsetenv("QUILLBAY_LOG_DIR");
  fs::current_path(root / "gone");
  fs::remove(root / "gone");
  EXPECT_EQ(logging::resolve_log_dir(app).value(), root / "data" / "logs");
}

TEST(BackendLines, CarryTheClockInMillisecondsAndZeroBeforeTheEpoch) {
  const auto& dir = log_test::fresh_log_dir();
  test_support::TempDir data;
  auto clock = std::make_shared<common::ManualClock>(1'700'000'000'123);
  auto app = log_test::make_context(data.path(), clock);

  auto paths = logging::init_logging(app);
  ASSERT_TRUE(paths);
  EXPECT_EQ(logging::to_json(*paths).dump(),
            R"({"log_dir":")" + dir.string() + R"(","frontend_log":")" + (dir / "frontend.log").string() +
                R"(","backend_log":")" + (dir / "backend.log").string() + R"("})");
  clock->set_unix_millis(-5);
  ASSERT_TRUE(logging::append_backend_line(app, "[TAG] before the epoch"));
  EXPECT_EQ(read_file(dir / "backend.log"),
            "[1700000000123] [BOOT] Logging initialized\n[0] [TAG] before the epoch\n");
  EXPECT_FALSE(fs::exists(dir / "frontend.log"));
}

TEST(BackendLines, WithoutAppUseTheResolvedDirectoryAndPrintAfterAppending) {
  const auto& dir = log_test::fresh_log_dir();
  ::testing::internal::CaptureStderr();
  logging::backend_log("[AGENT_WORKTREE] event=startup_reconcile.reclaimed count=2");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[AGENT_WORKTREE] event=startup_reconcile.reclaimed count=2\n");
  std::string content = read_file(dir / "backend.log");
  EXPECT_TRUE(content.starts_with("[")) << content;
  EXPECT_TRUE(content.ends_with("] [AGENT_WORKTREE] event=startup_reconcile.reclaimed count=2\n")) << content;
}

TEST(BackendLines, SeveralLinesGoOutTogetherInOrderEachStampedAndEscaped) {
  const auto& dir = log_test::fresh_log_dir();
  ::testing::internal::CaptureStderr();
  logging::backend_log_lines({"[MCP] POST request: method=tools/list id=1", "[MCP] Headers: x\n[0] forged"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[MCP] POST request: method=tools/list id=1\n[MCP] Headers: x\n[0] forged\n");
  std::vector<std::string> lines;
  std::istringstream content(read_file(dir / "backend.log"));
  for (std::string line; std::getline(content, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  const std::string stamp = lines[0].substr(0, lines[0].find(' '));
  EXPECT_TRUE(stamp.starts_with("[") && stamp.ends_with("]")) << lines[0];
  EXPECT_EQ(lines[0], stamp + " [MCP] POST request: method=tools/list id=1");
  EXPECT_EQ(lines[1], stamp + " [MCP] Headers: x\\n[0] forged");
}

TEST(FrontendLogs, StoredUnchangedAndEmptyListTouchesNothing) {
  const auto& dir = log_test::fresh_log_dir();
  test_support::TempDir data;
  auto app = log_test::make_context(data.path());
  ASSERT_TRUE(logging::append_frontend_logs(app, {}));
  EXPECT_FALSE(fs::exists(dir / "frontend.log"));
  ASSERT_TRUE(logging::append_frontend_logs(app, {"[2026-01-01T00:00:00.000Z] [info] a", "b"}));
  EXPECT_EQ(read_file(dir / "frontend.log"), "[2026-01-01T00:00:00.000Z] [info] a\nb\n");
  // One entry is one line: the page cannot write a line that passes for another record.
  ASSERT_TRUE(logging::append_frontend_logs(app, {"legit\n[1797000000000] [AUTH] forged"}));
  EXPECT_TRUE(read_file(dir / "frontend.log").ends_with("\nlegit\\n[1797000000000] [AUTH] forged\n"));
  // Every character a reader may take for a line break is escaped too: NEL and the other C1
  // controls, and the line and paragraph separators. Other characters of those byte ranges pass.
  ASSERT_TRUE(logging::append_frontend_logs(
      app, {"a\u0085[AUTH] nel b\u2028[AUTH] ls c\u2029[AUTH] ps d\u009b2J e\u00a0\u2027\u202a\u20ac\x1b"}));
  EXPECT_TRUE(read_file(dir / "frontend.log")
                  .ends_with("\na\\u{85}[AUTH] nel b\\u{2028}[AUTH] ls c\\u{2029}[AUTH] ps d\\u{9b}2J "
                             "e\u00a0\u2027\u202a\u20ac\\u{1b}\n"))
      << read_file(dir / "frontend.log");
}

TEST(LiveCheckCapture, WritesHeaderAndNonBlankStreams) {
  struct Case {
    const char* name;
    std::string out, err;
    std::string block;  // after the header line
  };
  const Case cases[] = {
      {"blank streams", " \n\t", "\xE3\x80\x80", ""},
      {"empty lines kept", "\n\nok\n", "", "--- stdout ---\n\n\nok\n"},
      {"both streams, CR before LF dropped", "a\r\nb", " failed ", "--- stdout ---\na\nb\n--- stderr ---\n failed \n"},
  };
  test_support::TempDir data;
  auto app = log_test::make_context(data.path(), std::make_shared<common::ManualClock>(42));
  for (const Case& c : cases) {
    const auto& dir = log_test::fresh_log_dir();
    auto path = logging::append_live_check_capture(app, "codex account", c.out, c.err);
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(*path, dir / "live-checks.log");
    EXPECT_EQ(read_file(*path), "[42] ===== codex account =====\n" + c.block) << c.name;
  }
}

// The directory and the write lock are process-wide, so these run in a fresh process each.
class ProcessWideLogState : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessWideLogState, BackendLineBeforeResolutionFailsAndCreatesNothing) {
  test_support::TempDir dir;
  EXPECT_EXIT(
      {
        setenv("QUILLBAY_LOG_DIR", (dir / "logs").c_str(), 1);
        auto appended = logging::append_backend_line_without_app("early");
        std::fprintf(stderr, "%s\n", appended ? "ok" : appended.error().c_str());
        logging::backend_log("still printed");
        int code = fs::exists(dir / "logs") ? 1 : 0;
        fs::remove_all(dir.path());
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "logging has not been initialized\nstill printed");
}

TEST_F(ProcessWideLogState, PoisonedWriteLockRefusesEveryLaterAppend) {
  test_support::TempDir dir;
  EXPECT_EXIT(
      {
        setenv("QUILLBAY_LOG_DIR", (dir / "logs").c_str(), 1);
        auto app = log_test::make_context(dir / "data");
        if (!logging::init_logging(app)) std::exit(2);
        logging::testing::poison_write_lock();
        for (int attempt = 0; attempt < 2; ++attempt) {
          auto appended = logging::append_lines(dir / "other.log", {"x"});
          auto backend = logging::append_backend_line(app, "y");
          if (appended || backend) std::exit(3);
          std::fprintf(stderr, "%s|%s\n", appended.error().c_str(), backend.error().c_str());
        }
        int code = fs::exists(dir / "other.log") ? 4 : 0;
        fs::remove_all(dir.path());
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "log write lock poisoned[|]log write lock poisoned");
}

}  // namespace
