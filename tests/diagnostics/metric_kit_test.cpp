// The payload store and its Linux subscriber. The subscriber's application handle and registration
// are once per process: the tests of the subscriber hold in a process of their own (as ctest runs
// them) and in declared order in one process; the store's tests start the subscriber when needed.
#include "diagnostics/metric_kit.h"

#include <gtest/gtest.h>

#include "diagnostics/log_readers.h"
#include "common/os_error.h"
#include "support/log_fixture.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using log_test::read_file;

// Every test clock reads this value, so it shows up both in file names
// (diagnostic-1767225600123-…) and as receivedAtMs.
constexpr int64_t kNow = 1767225600123;

// One clock is shared by all callers in the process. Nothing here advances it, so each stamp made
// through the test application equals kNow.
std::shared_ptr<common::ManualClock> test_clock() {
  static auto clock = std::make_shared<common::ManualClock>(kNow);
  return clock;
}

// Built on the first call and kept until the process ends. The subscriber holds on to the first
// handle it is started with, so the tests pass this one rather than a short-lived local.
const app::AppHandle& test_app() {
  static app::AppHandle app = log_test::make_app(log_test::process_log_dir() / "data", test_clock());
  return app;
}

// The callback the subscriber handed to the installed feeder.
metric_kit::platform::PayloadCallback g_delivered = nullptr;
// Counts how often the subscriber ran the feeder; two successful starts must still leave it at 1.
int g_feeder_calls = 0;

// Installing alone delivers nothing: the lambda runs only once a start hands it the callback.
// Until then g_delivered stays null.
void install_test_feeder() {
  metric_kit::platform::install_feeder([](metric_kit::platform::PayloadCallback deliver) {
    g_delivered = deliver;
    ++g_feeder_calls;
  });
}

// The callback as the subscriber delivers it, starting the subscriber on the test application.
metric_kit::platform::PayloadCallback delivered() {
  // In a process of its own a store test finds no callback and has to start the subscriber; in a
  // shared process an earlier test has already done so. The start prints a line on standard error,
  // so call this before capturing output, not inside the captured function.
  if (!g_delivered) {
    install_test_feeder();
    metric_kit::platform::start(test_app());
  }
  return g_delivered;
}

// The extension filter matters because metric-kit.log lives in the same folder. Directory
// iteration has no fixed order, so callers index the result only after checking that it holds
// exactly one file.
std::vector<fs::path> stored_files() {
  std::vector<fs::path> files;
  const fs::path folder = log_test::process_log_dir() / "metric-kit";
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  return files;
}

// Runs fn and returns what it printed on standard error.
template <class Fn>
std::string stderr_of(Fn fn) {
  // GoogleTest allows one standard error capture at a time, so fn must not call stderr_of itself.
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Has to run before any start in the process, since the handle cannot be taken away again. Both
// calls lack a handle, yet the null payload gets its own reason, which shows that null is checked
// first.
TEST(MetricKitSubscriber, PayloadsBeforeStartAreIgnored) {
  log_test::fresh_log_dir();
  EXPECT_EQ(stderr_of([] { metric_kit::platform::handle_metric_kit_payload("{}"); }),
            "[METRICKIT] event=payload_ignored reason=app_handle_unavailable\n");
  EXPECT_EQ(stderr_of([] { metric_kit::platform::handle_metric_kit_payload(nullptr); }),
            "[METRICKIT] event=payload_ignored reason=null_payload\n");
  EXPECT_TRUE(stored_files().empty());
}

// Must come before the first install_test_feeder call, as a feeder once installed stays. The
// refused start reports the same event on standard error and in backend.log, and the direct call
// returns 0.
TEST(MetricKitSubscriber, NeverStartsWithoutAFeeder) {
  log_test::fresh_log_dir();
  EXPECT_EQ(stderr_of([] { metric_kit::platform::start(test_app()); }),
            "[METRICKIT] event=subscriber_skipped reason=unavailable_or_callback_missing\n");
  EXPECT_EQ(metric_kit::platform::quillbay_metric_kit_start(&metric_kit::platform::handle_metric_kit_payload), 0);
  EXPECT_TRUE(read_file(log_test::process_log_dir() / "backend.log")
                  .ends_with("] [METRICKIT] event=subscriber_skipped reason=unavailable_or_callback_missing\n"));
}

TEST(MetricKitSubscriber, StartsOnceWithAnInstalledFeeder) {
  log_test::fresh_log_dir();
  install_test_feeder();
  // A null callback is refused even with a feeder present, and the refusal does not use up the
  // single registration: the start below still succeeds.
  EXPECT_EQ(metric_kit::platform::quillbay_metric_kit_start(nullptr), 0);
  EXPECT_EQ(stderr_of([] { metric_kit::platform::start(test_app()); }), "[METRICKIT] event=subscriber_started\n");
  EXPECT_EQ(g_delivered, &metric_kit::platform::handle_metric_kit_payload);
  // Later starts register nothing again and keep the first handle (its clock stamps the payload).
  auto other = log_test::make_app(log_test::process_log_dir() / "other");
  // The line is printed again although the feeder is not run a second time, so the printed text is
  // no proof of a new registration; g_feeder_calls is.
  EXPECT_EQ(stderr_of([&] { metric_kit::platform::start(other); }), "[METRICKIT] event=subscriber_started\n");
  auto another_callback = [](const char*) {};
  // A different callback also gets 1, meaning "running", but it is dropped: g_delivered still
  // points to the first one.
  EXPECT_EQ(metric_kit::platform::quillbay_metric_kit_start(another_callback), 1);
  EXPECT_EQ(g_feeder_calls, 1);
  EXPECT_EQ(g_delivered, &metric_kit::platform::handle_metric_kit_payload);
  // The capture only keeps the delivery's output out of the test log; its result is not needed.
  stderr_of([] { g_delivered("{}"); });
  auto files = stored_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Json::parse(read_file(files[0]))["receivedAtMs"], kNow);
}

TEST(MetricKitStore, StoresEachPayloadWithItsSummary) {
  auto deliver = delivered();
  struct Case {
    const char* name;
    std::string text;
    Json payload;
    uint64_t bytes, hang, crash, cpu, disk;
  };
  // Expected counts: crashDiagnostics 3 + 1 = 4, and cpuExceptionDiagnostics 1 for the outer array
  // plus 2 for the one inside its element = 3. The hang key holds an object and the disk key an
  // empty array, so both give 0.
  const std::string nested =
      R"({"crashDiagnostics":[{},{},{}],"other":{"crashDiagnostics":[1]},"hangDiagnostics":{"x":1},)"
      R"("cpuExceptionDiagnostics":[{"cpuExceptionDiagnostics":[1,2]}],"diskWriteExceptionDiagnostics":[]})";
  // Text that does not parse is kept whole as a JSON string and counts nothing. Bytes are counted
  // after the UTF-8 repair: the last input has 5 bytes, and its two bad bytes each become a 3-byte
  // replacement character, giving 1 + 1 + 3 + 3 + 1 = 9.
  const Case cases[] = {
      {"empty object", "{}", Json::object(), 2, 0, 0, 0, 0},
      {"not JSON", "{\"crashDiagnostics\":[1", Json("{\"crashDiagnostics\":[1"), 22, 0, 0, 0, 0},
      {"counted at every depth; a non-array under the key counts 0", nested, Json::parse(nested), nested.size(), 0,
       4, 3, 0},
      {"invalid UTF-8 replaced", "\"a\xff\xfe\"", Json("a\xEF\xBF\xBD\xEF\xBF\xBD"), 9, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps it to one stored file and one log line, which the exact
    // comparisons below rely on.
    log_test::fresh_log_dir();
    std::string printed = stderr_of([&] { deliver(c.text.c_str()); });
    auto files = stored_files();
    ASSERT_EQ(files.size(), 1u) << c.name;
    const std::string name = files[0].filename().string();
    EXPECT_TRUE(name.starts_with("diagnostic-" + std::to_string(kNow) + "-")) << name;
    const Json doc = Json::parse(read_file(files[0]));
    EXPECT_EQ(doc["payload"], c.payload) << c.name;
    EXPECT_EQ(doc["receivedAtMs"], kNow);
    EXPECT_EQ(doc["summary"], (Json{{"payloadBytes", c.bytes},
                                    {"hangDiagnosticsCount", c.hang},
                                    {"crashDiagnosticsCount", c.crash},
                                    {"cpuExceptionDiagnosticsCount", c.cpu},
                                    {"diskWriteExceptionDiagnosticsCount", c.disk}}))
        << c.name;
    // The log line in the folder carries the byte count and all four counts; the line on standard
    // error carries only the hang and crash counts.
    EXPECT_EQ(read_file(log_test::process_log_dir() / "metric-kit" / "metric-kit.log"),
              "[" + std::to_string(kNow) + "] [METRICKIT] event=diagnostic_payload_received path=" +
                  files[0].string() + " payloadBytes=" + std::to_string(c.bytes) +
                  " hangDiagnostics=" + std::to_string(c.hang) + " crashDiagnostics=" + std::to_string(c.crash) +
                  " cpuExceptionDiagnostics=" + std::to_string(c.cpu) +
                  " diskWriteExceptionDiagnostics=" + std::to_string(c.disk) + "\n")
        << c.name;
    EXPECT_EQ(printed, "[METRICKIT] event=diagnostic_payload_persisted path=" + files[0].string() +
                           " hangDiagnostics=" + std::to_string(c.hang) +
                           " crashDiagnostics=" + std::to_string(c.crash) + "\n")
        << c.name;
  }
}

TEST(MetricKitStore, PrettySortedDocumentWithoutTrailingNewline) {
  log_test::fresh_log_dir();
  // Calls the store directly, so no subscriber start is needed. payloadBytes is 14, the length of
  // the compact input, not of the indented form written to the file.
  auto stored = logging::persist_metric_kit_diagnostic_payload(test_app().log_context(), "{\"b\":1,\"a\":[]}");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(read_file(stored->path),
            "{\n"
            "  \"payload\": {\n    \"a\": [],\n    \"b\": 1\n  },\n"
            "  \"receivedAtMs\": " + std::to_string(kNow) + ",\n"
            "  \"summary\": {\n"
            "    \"cpuExceptionDiagnosticsCount\": 0,\n"
            "    \"crashDiagnosticsCount\": 0,\n"
            "    \"diskWriteExceptionDiagnosticsCount\": 0,\n"
            "    \"hangDiagnosticsCount\": 0,\n"
            "    \"payloadBytes\": 14\n"
            "  }\n"
            "}");
}

TEST(MetricKitStore, SameMillisecondGetsDistinctNamesAndTheDiagnosticsListShowsThem) {
  log_test::fresh_log_dir();
  // The clock stands still, so both names share the same millisecond and only the trailing number
  // can tell them apart.
  auto first = logging::persist_metric_kit_diagnostic_payload(test_app().log_context(), "{}");
  auto second = logging::persist_metric_kit_diagnostic_payload(test_app().log_context(), "{}");
  ASSERT_TRUE(first && second);
  const std::string prefix = (log_test::process_log_dir() / "metric-kit").string() + "/diagnostic-" +
                             std::to_string(kNow) + "-";
  ASSERT_TRUE(first->path.starts_with(prefix) && second->path.starts_with(prefix));
  // std::stoull stops at the first non-digit, so the ".json" ending does no harm. The second name
  // must carry exactly the next number.
  const uint64_t n1 = std::stoull(first->path.substr(prefix.size()));
  EXPECT_EQ(second->path, prefix + std::to_string(n1 + 1) + ".json");

  auto bundle = logging::get_diagnostics_logs(test_app(), std::nullopt);
  ASSERT_TRUE(bundle) << bundle.error();
  std::vector<std::string> listed = bundle->metric_kit_diagnostic_files;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{first->path, second->path}));
  // The log line comes from the store call itself, as no payload went through the subscriber here.
  EXPECT_NE(bundle->metric_kit_excerpt.find("path=" + second->path), std::string::npos);
}

TEST(MetricKitStore, AFailureIsLoggedAndStoresNothing) {
  const fs::path& logs = log_test::fresh_log_dir();
  auto deliver = delivered();
  // A plain file at the folder's path makes creating the folder fail with "not a directory". The
  // last check shows that the store leaves that file in place.
  log_test::write_file(logs / "metric-kit", "a file where the folder belongs");
  std::string printed = stderr_of([&] { deliver("{}"); });
  EXPECT_EQ(printed, "[METRICKIT] event=diagnostic_payload_persist_failed error=Could not create the folder " +
                         (logs / "metric-kit").string() + ": " +
                         common::os_error_text(std::make_error_code(std::errc::not_a_directory)) + "\n");
  EXPECT_TRUE(fs::is_regular_file(logs / "metric-kit"));
}

}  // namespace
