/*
 * Tests the log readers: the tail of a file, a slice between two stamps, a count of diagnostic
 * entries in JSON, and the bundle that gathers the logs. The readers return plain text, so an
 * unreadable log shows up as a string starting with "log_unavailable: " in place of its content.
 * The bundle tests share a fixture with a fresh log folder and an app, and write the files they
 * need before asking for the bundle.
 */
#include "diagnostics/log_readers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/log_fixture.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using log_test::write_file;

// Carriage returns are removed along with the line ends, and empty lines use up the line count:
// the last 3 of "a\n\n\nb\n" are two empty lines and "b". One invalid byte in the part read
// replaces the whole result by the error text.
TEST(TailLog, LastLinesWithoutTheFinalLineFeed) {
  struct Case {
    const char* name;
    std::string content;
    size_t lines;
    std::string tail;
  };
  const Case cases[] = {
      {"empty file", "", 5, ""},
      {"fewer lines than asked", "a\nb\n", 5, "a\nb"},
      {"last lines only", "a\nb\nc\n", 2, "b\nc"},
      {"no final line feed", "a\nb", 1, "b"},
      {"CR LF endings", "a\r\nb\r\n", 5, "a\nb"},
      {"empty lines count", "a\n\n\nb\n", 3, "\n\nb"},
      {"not UTF-8", "ok\n\xff\n", 5, "log_unavailable: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    write_file(dir / "x.log", c.content);
    EXPECT_EQ(logging::tail_log(dir / "x.log", c.lines), c.tail) << c.name;
  }
  test_support::TempDir dir;
  EXPECT_EQ(logging::tail_log(dir / "missing.log", 5), "log_unavailable: No such file or directory (os error 2)");
}

// A log is read from its end as far as the lines need, and never through a link: one to an endless
// device used to be read whole until memory ran out.
TEST(TailLog, ReadsFromTheEndOfARegularFileOnly) {
  test_support::TempDir dir;
  std::string big;
  for (int i = 0; i < 2'000'000; ++i) big += "[" + std::to_string(i) + "] line\n";  // ~26 MB, past the read bound
  // Invalid UTF-8 that was read would give the error text, so the leading 0xFF proves that the
  // start of the file is never looked at.
  write_file(dir / "big.log", "\xff\n" + big);  // bytes far before the tail do not matter
  EXPECT_EQ(logging::tail_log(dir / "big.log", 2), "[1999998] line\n[1999999] line");
  EXPECT_EQ(logging::read_log_slice(dir / "big.log", "", "", 1'999'999, 1'999'999, false), "[1999999] line");

  // /dev/zero never ends, so following this link would hang the test or exhaust memory instead of
  // just failing it.
  fs::create_symlink("/dev/zero", dir / "zero.log");
  const std::string refused = "log_unavailable: the path is a symbolic link, which is not followed";
  EXPECT_EQ(logging::tail_log(dir / "zero.log", 5), refused);
  EXPECT_EQ(logging::read_log_slice(dir / "zero.log", "", "~", 0, 0, true), refused);
}

TEST(ReadLogSlice, KeepsStampsWithinInclusiveBounds) {
  test_support::TempDir dir;
  // Covers the odd stamps: signs, letters, an empty stamp, a missing or unclosed bracket, and
  // 9223372036854775808, which is one more than int64_t can hold.
  write_file(dir / "b.log",
             "[+5] plus five\r\n"
             "[abc] letters\n"
             "[] empty stamp\n"
             "no bracket [5]\n"
             "[0] zero\n"
             "[10] ten\n"
             "[11] eleven\n"
             "[-3] negative\n"
             "[+-5] two signs\n"
             "[9223372036854775808] overflow\n"
             "[5 unclosed\n"
             "\n"
             "[2026-01-02T00:00:00.000Z] [info] front\n");
  struct Case {
    const char* name;
    std::string start_text, stop_text;
    int64_t start, stop;
    bool text_stamps;
    std::string slice;
  };
  // Numeric mode drops a line whose stamp is not entirely a number in range, even with the widest
  // bounds, while "+5" counts as 5. In text mode the numeric bounds play no part: between "1" and
  // "abc" the stamp "0" is too small, and "10", "2026-..." and "abc" itself pass.
  const Case cases[] = {
      {"millis bounds are inclusive", "", "", 0, 10, false, "[+5] plus five\n[0] zero\n[10] ten"},
      {"negative millis", "", "", -3, -3, false, "[-3] negative"},
      {"whole range rejects non-numbers", "", "", INT64_MIN, INT64_MAX, false,
       "[+5] plus five\n[0] zero\n[10] ten\n[11] eleven\n[-3] negative"},
      {"text bounds are inclusive", "2026-01-02T00:00:00.000Z", "2026-01-02T00:00:00.000Z", 0, 0, true,
       "[2026-01-02T00:00:00.000Z] [info] front"},
      {"text order is byte-wise", "1", "abc", 0, 0, true,
       "[abc] letters\n[10] ten\n[11] eleven\n[9223372036854775808] overflow\n"
       "[2026-01-02T00:00:00.000Z] [info] front"},
      {"nothing passes", "", "", 100, 200, false, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(logging::read_log_slice(dir / "b.log", c.start_text, c.stop_text, c.start, c.stop, c.text_stamps),
              c.slice)
        << c.name;
  EXPECT_TRUE(logging::read_log_slice(dir / "none.log", "", "", 0, 0, false).starts_with("log_unavailable: "));
}

// Adds up the lengths of arrays found under the key and keeps descending into them: in the first
// case 3 outer elements plus 2 nested ones give 5. An object or string under the key adds nothing
// itself, but an object is still searched.
TEST(CountDiagnosticEntries, CountsArraysUnderTheKeyAtEveryDepth) {
  struct Case {
    const char* json;
    uint64_t count;
  };
  const Case cases[] = {
      {R"({"hangDiagnostics":[{},{"hangDiagnostics":[1,2]},{}]})", 5},
      {R"({"other":[{"hangDiagnostics":[1]},{"x":{"hangDiagnostics":[1,2]}}]})", 3},
      {R"({"hangDiagnostics":{"hangDiagnostics":[1]}})", 1},
      {R"({"hangDiagnostics":"three"})", 0},
      {R"([[{"hangDiagnostics":[]}],{"crashDiagnostics":[1]}])", 0},
      {R"(7)", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(logging::count_diagnostic_entries(Json::parse(c.json), "hangDiagnostics"), c.count) << c.json;
}

// Fixture for the bundle tests: an app on its own data folder, and a log folder renewed for each
// test.
class DiagnosticsBundle : public ::testing::Test {
 protected:
  void SetUp() override { log_dir_ = log_test::fresh_log_dir(); }
  fs::path log_dir_;
  test_support::TempDir data_;
  // Must stay declared after data_, because members are initialised in declaration order and this
  // one uses its path.
  app::AppHandle app_ = log_test::make_app(data_.path());
};

TEST_F(DiagnosticsBundle, ClampsTheLineCountAndKeepsKeyOrder) {
  std::string backend;
  // 500 lines exceed the largest count allowed, so the excerpt can fill every case below.
  for (int i = 0; i < 500; ++i) backend += "[" + std::to_string(i) + "] line\n";
  write_file(log_dir_ / "backend.log", backend);
  struct Case {
    std::optional<uint64_t> requested;
    uint64_t applied;
  };
  // Requests are held between 20 and 400, and no request means 200: 5 is raised to 20, 10000 is
  // cut to 400, 321 passes unchanged.
  for (Case c : {Case{std::nullopt, 200}, Case{0, 20}, Case{5, 20}, Case{20, 20}, Case{321, 321}, Case{10000, 400}}) {
    auto bundle = logging::get_diagnostics_logs(app_, c.requested);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->max_lines_per_log, c.applied);
    // The excerpt has no final line feed, so there is one more line than there are line feeds.
    auto lines = std::count(bundle->backend_excerpt.begin(), bundle->backend_excerpt.end(), '\n') + 1;
    EXPECT_EQ(static_cast<uint64_t>(lines), c.applied);
    EXPECT_TRUE(bundle->backend_excerpt.ends_with("[499] line"));
  }

  auto bundle = logging::get_diagnostics_logs(app_, std::nullopt).value();
  std::vector<std::string> keys;
  // Needs the ordered JSON type: nlohmann's default object sorts its keys and would hide the order
  // being checked.
  const common::OrderedJson json = logging::to_json(bundle);
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"logPaths", "frontendExcerpt", "backendExcerpt", "metricKitExcerpt",
                                            "metricKitDiagnosticFiles", "maxLinesPerLog"}));
  EXPECT_EQ(bundle.log_paths.backend_log, (log_dir_ / "backend.log").string());
  // A missing log is reported inside its own excerpt, and the rest of the bundle is still
  // delivered.
  EXPECT_EQ(bundle.frontend_excerpt, "log_unavailable: No such file or directory (os error 2)");
  EXPECT_TRUE(bundle.metric_kit_excerpt.starts_with("log_unavailable: "));
  EXPECT_TRUE(bundle.metric_kit_diagnostic_files.empty());
}

TEST_F(DiagnosticsBundle, ListsTheTenNewestPayloadFiles) {
  const fs::path folder = log_dir_ / "metric-kit";
  fs::create_directories(folder);
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 12; ++i) {
    fs::path file = folder / ("diagnostic-" + std::to_string(i) + "-0.json");
    write_file(file, "{}");
    // Set after the write, which would otherwise reset the time. Files 10 and 11 are the oldest
    // and must drop out.
    fs::last_write_time(file, now - std::chrono::minutes(i));  // file 0 is the newest
  }
  // None of these names fits "diagnostic-*.json" with its exact case and ending. They are written
  // last and keep their current times, so a wrong match would appear near the top of the list.
  for (const char* other : {"diagnostic-x.JSON", "metric-kit.log", "report.json", "diagnostic-y.json.bak"})
    write_file(folder / other, "[1] x\n");

  auto bundle = logging::get_diagnostics_logs(app_, std::nullopt);
  ASSERT_TRUE(bundle);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back((folder / ("diagnostic-" + std::to_string(i) + "-0.json")).string());
  // Newest first, with full paths.
  EXPECT_EQ(bundle->metric_kit_diagnostic_files, expected);
  EXPECT_EQ(bundle->metric_kit_excerpt, "[1] x");
}

TEST_F(DiagnosticsBundle, UnlistableFolderIsTheReply) {
  // A regular file in the folder's place makes the listing fail. That fails the whole bundle,
  // unlike an unreadable log, which just changes its excerpt.
  write_file(log_dir_ / "metric-kit", "not a folder");
  auto bundle = logging::get_diagnostics_logs(app_, std::nullopt);
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error(), "Could not list the folder " + (log_dir_ / "metric-kit").string() + ": Not a directory (os error 20)");
}

}  // namespace
