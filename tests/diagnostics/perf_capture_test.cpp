/*
 * Checks the export of a performance capture, from reading the JSON request to the files on disk
 * and the command run as a separate process. One valid request is the starting point, and most
 * cases change a single part of it. An accepted request yields a folder named after the session id
 * under perf-captures, holding the request's data and the log lines inside its time window. The
 * in-process export tests begin with a fresh log folder, because the bundle is written beside the
 * logs it reads; the command test points the process at a temporary folder instead.
 */
#include "diagnostics/perf_capture.h"

#include <gtest/gtest.h>

#include "support/log_fixture.h"
#include "support/run_command.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using log_test::read_file;
using log_test::write_file;

// The id is pasted into the JSON text unescaped, so pass only ids that need no escaping. The ISO
// times and the millisecond values are separate bounds: the former cut frontend.log, the latter
// backend.log. The attrs keys are out of order on purpose, to show that the export sorts them.
Json request_json(const std::string& id = "cap-1") {
  return Json::parse(R"({
    "session": {"id": ")" + id + R"(", "label": "Send flow", "startedAt": "2026-01-02T00:00:01.000Z"},
    "stoppedAt": "2026-01-02T00:00:03.000Z",
    "startedAtMs": 1000,
    "stoppedAtMs": 3000,
    "perfEvents": [{"name": "paint", "at": 1.5, "attrs": {"z": 1, "a": [true, null]}}],
    "sendFlowReport": {"ok": false, "findings": [{"code": "slow", "ms": 1200}]}
  })");
}

// Goes through the same reader the first test checks, so the export tests work on what a real JSON
// request produces.
logging::PerfCaptureExportRequest request(const std::string& id = "cap-1") {
  return json_read::read<logging::PerfCaptureExportRequest>(request_json(id)).value();
}

TEST(PerfCaptureRequestReader, RefusesWithTheStrictReaderTexts) {
  const Json ok = request_json();
  auto without = [&](const char* key) {
    Json j = ok;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, Json value) {
    Json j = ok;
    j[key] = std::move(value);
    return j;
  };
  // The reader also takes a struct as a plain list, matched by position. The order here must
  // therefore follow the order of the struct's fields.
  Json as_array = Json::array({ok["session"], ok["stoppedAt"], ok["startedAtMs"], ok["stoppedAtMs"],
                               ok["perfEvents"], ok["sendFlowReport"]});
  Json short_array = as_array;
  // Index 5 is the sixth and last value, the report, which leaves five.
  short_array.erase(5);
  Json long_array = as_array;
  long_array.push_back(1);
  Json snake = without("stoppedAt");
  snake["stopped_at"] = "x";
  // Holds two mistakes at once, to pin down which is reported: the wrong type of stoppedAt wins
  // over the missing sendFlowReport.
  Json type_error_and_missing = with("stoppedAt", 5);
  type_error_and_missing.erase("sendFlowReport");

  struct Case {
    const char* name;
    Json value;
    std::string error;  // empty: accepted
  };
  // A null report is accepted while an absent one is refused, so the two are not the same to the
  // reader. The integer case uses 2^63 = 9223372036854775808, one more than the largest i64.
  const Case cases[] = {
      {"object", ok, ""},
      {"array of six values", as_array, ""},
      {"session as an array", with("session", Json::array({"id", "l", "t"})), ""},
      {"null report", with("sendFlowReport", nullptr), ""},
      {"missing report", without("sendFlowReport"), "missing field `sendFlowReport`"},
      {"snake_case key", snake, "missing field `stoppedAt`"},
      {"missing session id", with("session", Json{{"label", "l"}, {"startedAt", "t"}}), "missing field `id`"},
      {"five values", short_array, "invalid length 5, expected struct PerfCaptureExportRequest with 6 elements"},
      {"seven values", long_array, "invalid length 7, expected fewer elements in array"},
      {"session of two values", with("session", Json::array({"id", "l"})),
       "invalid length 2, expected struct PerfCaptureExportSession with 3 elements"},
      {"events not a list", with("perfEvents", Json::object()), "invalid type: map, expected a sequence"},
      {"fractional ms", with("startedAtMs", 1.5), "invalid type: floating point `1.5`, expected i64"},
      {"ms beyond i64", with("stoppedAtMs", Json(uint64_t{1} << 63)),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"request a string", Json("x"), "invalid type: string \"x\", expected struct PerfCaptureExportRequest"},
      {"type error before a missing key", type_error_and_missing, "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    auto read = json_read::read<logging::PerfCaptureExportRequest>(c.value);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on an accepted request.
    if (c.error.empty()) EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error();
    else EXPECT_EQ(read ? std::string("accepted") : read.error(), c.error) << c.name;
  }
}

TEST(PerfCaptureExport, WritesTheSixFilesWithTheLogSlicesOfTheWindow) {
  const fs::path& logs = log_test::fresh_log_dir();
  // Both ends of the window count as inside: 01.000 and 03.000 are kept, while 00.999 and 03.001,
  // one millisecond outside, are dropped. The \r\n ending checks that the carriage return does not
  // reach the slice.
  write_file(logs / "frontend.log",
             "[2026-01-02T00:00:00.999Z] [info] before\n"
             "[2026-01-02T00:00:01.000Z] [info] at start\r\n"
             "[2026-01-02T00:00:03.000Z] [warn] at stop\n"
             "[2026-01-02T00:00:03.001Z] [info] after\n");
  // The same inclusive bounds in plain milliseconds, 1000 to 3000. The stamp +2000 shows that a
  // leading sign is accepted and that the line is copied with it.
  write_file(logs / "backend.log", "[999] before\n[1000] at start\n[+2000] signed\n[3000] at stop\n[3001] after\n");
  auto app = log_test::make_app(logs / "data");

  auto result = logging::export_perf_capture_bundle(app, request());
  ASSERT_TRUE(result) << result.error();
  const fs::path bundle = logs / "perf-captures" / "cap-1";
  EXPECT_EQ(result->export_dir, bundle.string());
  std::vector<std::string> expected_files;
  for (const char* name : {"capture.json", "perf-events.json", "send-flow-summary.json", "validator-findings.json",
                           "frontend.log", "backend.log"})
    expected_files.push_back((bundle / name).string());
  // Compared as a list, so the order of the returned paths is part of the contract.
  EXPECT_EQ(result->files, expected_files);

  // The description holds the number of events and the paths of the source logs; the events
  // themselves go to perf-events.json.
  EXPECT_EQ(read_file(bundle / "capture.json"),
            "{\n"
            "  \"backendLog\": \"" + (logs / "backend.log").string() + "\",\n"
            "  \"frontendLog\": \"" + (logs / "frontend.log").string() + "\",\n"
            "  \"perfEventCount\": 1,\n"
            "  \"session\": {\n"
            "    \"id\": \"cap-1\",\n"
            "    \"label\": \"Send flow\",\n"
            "    \"startedAt\": \"2026-01-02T00:00:01.000Z\"\n"
            "  },\n"
            "  \"startedAtMs\": 1000,\n"
            "  \"stoppedAt\": \"2026-01-02T00:00:03.000Z\",\n"
            "  \"stoppedAtMs\": 3000\n"
            "}");
  // Keys sorted inside the page's own objects too; no trailing newline.
  EXPECT_EQ(read_file(bundle / "perf-events.json"),
            "[\n  {\n    \"at\": 1.5,\n    \"attrs\": {\n      \"a\": [\n        true,\n        null\n      ],\n"
            "      \"z\": 1\n    },\n    \"name\": \"paint\"\n  }\n]");
  // The findings are lifted out of the report into a file of their own, while the summary file
  // below still holds the whole report, findings included.
  EXPECT_EQ(read_file(bundle / "validator-findings.json"), "[\n  {\n    \"code\": \"slow\",\n    \"ms\": 1200\n  }\n]");
  EXPECT_EQ(Json::parse(read_file(bundle / "send-flow-summary.json")), request_json()["sendFlowReport"]);
  // Selected lines are joined with a single newline and none follows the last, so an empty
  // selection gives an empty file.
  EXPECT_EQ(read_file(bundle / "frontend.log"),
            "[2026-01-02T00:00:01.000Z] [info] at start\n[2026-01-02T00:00:03.000Z] [warn] at stop");
  EXPECT_EQ(read_file(bundle / "backend.log"), "[1000] at start\n[+2000] signed\n[3000] at stop");
}

TEST(PerfCaptureExport, ReportShapesEmptyWindowAndMissingLog) {
  const fs::path& logs = log_test::fresh_log_dir();
  write_file(logs / "frontend.log", "[2026-01-02T00:00:02.000Z] [info] inside\n");
  auto app = log_test::make_app(logs / "data");
  struct Case {
    const char* name;
    Json report;
    std::string summary, findings;
  };
  // Findings are copied whatever their type, but only from a report that is an object with that
  // key. A null report, a missing key or a list at the top gives "[]", even when an element of
  // that list has findings.
  const Case cases[] = {
      {"null report", nullptr, "null", "[]"},
      {"object without findings", Json{{"ok", true}}, "{\n  \"ok\": true\n}", "[]"},
      {"findings a string", Json{{"findings", "none"}}, "{\n  \"findings\": \"none\"\n}", "\"none\""},
      {"findings a number", Json{{"findings", 3}}, "{\n  \"findings\": 3\n}", "3"},
      {"report a list", Json::array({Json{{"findings", 1}}}), "[\n  {\n    \"findings\": 1\n  }\n]", "[]"},
  };
  for (const Case& c : cases) {
    auto req = request("shapes");
    req.send_flow_report = c.report;
    req.perf_events.clear();
    // A window that ends before it starts selects nothing.
    req.stopped_at = "2026-01-01T00:00:00.000Z";
    // Both bounds have to be moved, since each log is cut by its own kind: the ISO stop now lies a
    // day before the start, and 0 lies before 1000.
    req.stopped_at_ms = 0;
    ASSERT_TRUE(logging::export_perf_capture_bundle(app, req)) << c.name;
    const fs::path bundle = logs / "perf-captures" / "shapes";
    EXPECT_EQ(read_file(bundle / "send-flow-summary.json"), c.summary) << c.name;
    EXPECT_EQ(read_file(bundle / "validator-findings.json"), c.findings) << c.name;
    EXPECT_EQ(read_file(bundle / "perf-events.json"), "[]") << c.name;
    EXPECT_EQ(Json::parse(read_file(bundle / "capture.json"))["perfEventCount"], 0) << c.name;
    EXPECT_EQ(read_file(bundle / "frontend.log"), "") << c.name;
    // No backend.log exists in this folder. The export still succeeds and writes the reason in
    // place of the slice, which keeps a missing log distinct from an empty selection such as
    // frontend.log above.
    EXPECT_EQ(read_file(bundle / "backend.log"), "log_unavailable: No such file or directory (os error 2)") << c.name;
  }
}

TEST(PerfCaptureExport, SameIdReplacesTheFilesInPlaceAndLeavesOthers) {
  const fs::path& logs = log_test::fresh_log_dir();
  auto app = log_test::make_app(logs / "data");
  auto first = logging::export_perf_capture_bundle(app, request("again"));
  ASSERT_TRUE(first);
  // A file the export does not know, to show that a second export with the same id does not clear
  // the folder.
  write_file(logs / "perf-captures" / "again" / "notes.txt", "mine");
  auto req = request("again");
  req.session.label = "second";
  auto second = logging::export_perf_capture_bundle(app, req);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->export_dir, first->export_dir);
  EXPECT_EQ(Json::parse(read_file(logs / "perf-captures" / "again" / "capture.json"))["session"]["label"], "second");
  EXPECT_EQ(read_file(logs / "perf-captures" / "again" / "notes.txt"), "mine");
  // Six exported files plus notes.txt make 7, so the second export left no extra file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(logs / "perf-captures" / "again"), fs::directory_iterator()), 7);
}

TEST(PerfCaptureExport, RefusesIdsThatAreNotOnePlainFolderNameAndWritesNothing) {
  const fs::path& logs = log_test::fresh_log_dir();
  auto app = log_test::make_app(logs / "data");
  for (std::string id : {"", ".", "..", "../escape", "a/b", "/tmp/abs", "a b", "caf\xc3\xa9", "x\\y", "a\nb"}) {
    auto req = request("placeholder");
    // Set on the struct, not through request_json: pasted into JSON text, an id such as x\y would
    // be an invalid escape and fail in the parser before the export saw it.
    req.session.id = id;
    auto result = logging::export_perf_capture_bundle(app, req);
    ASSERT_FALSE(result) << id;
    EXPECT_TRUE(result.error().starts_with("invalid capture id `")) << result.error();
    // Even the parent folder is absent, so the id is checked before anything is created.
    EXPECT_FALSE(fs::exists(logs / "perf-captures")) << id;
  }
  // This is where "../escape" would land if it were joined to perf-captures.
  EXPECT_FALSE(fs::exists(logs / "escape"));
  // Dots are allowed characters and only the exact names "." and ".." are refused, so "..." and
  // ".hidden" pass.
  for (std::string id : {"a", "Capture_1.2-x", "...", ".hidden"}) EXPECT_TRUE(logging::check_capture_id(id)) << id;
}

// What the file system refuses is named with the step and the path, not left as the system's bare text.
TEST(PerfCaptureExport, FailuresNameTheStepAndThePath) {
  const fs::path& logs = log_test::fresh_log_dir();
  auto app = log_test::make_app(logs / "data");
  // 300 letters satisfy the id check, so the refusal comes from the file system when the folder is
  // made.
  const std::string long_id(300, 'c');  // a folder name past the system's 255 bytes
  EXPECT_EQ(logging::export_perf_capture_bundle(app, request(long_id)).error(),
            "Could not create the folder " + (logs / "perf-captures" / long_id).string() +
                ": File name too long (os error 36)");

  // A folder sits where capture.json should be written. Creating the bundle folder still works
  // because it already exists, so the failure moves on to the writing step.
  fs::create_directories(logs / "perf-captures" / "taken" / "capture.json");
  EXPECT_EQ(logging::export_perf_capture_bundle(app, request("taken")).error(),
            "Could not write " + (logs / "perf-captures" / "taken" / "capture.json").string() +
                ": Is a directory (os error 21)");
}

// The command as the page calls it: the argument "request", refusals wrapped by the dispatch and
// nothing written for them.
TEST(PerfCaptureCommand, ThroughTheHarness) {
  test_support::TempDir dir;
  const fs::path logs = dir / "logs";
  // Each call starts a new process with its own data folder, and the environment variable sends
  // its logs, and so its bundles, into the temporary folder.
  auto invoke = [&](const std::string& args) {
    return test_support::run_command({QB_INVOKE_PATH, "--data-dir", (dir / "data").string(),
                                      "export_perf_capture_bundle", args},
                                     {}, {{"QUILLBAY_LOG_DIR", logs.string()}}, dir.path());
  };
  const std::string request_text = request_json("cmd").dump();
  auto ok = invoke("{\"request\":" + request_text + "}");
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(Json::parse(ok.out)["exportDir"], (logs / "perf-captures" / "cmd").string());
  // There are no source logs in this folder, yet all six files are still listed.
  EXPECT_EQ(Json::parse(ok.out)["files"].size(), 6u);

  struct Case {
    const char* name;
    std::string args;
    std::string error;
  };
  // Written as text because a Json object holds one value per key: building it as an object would
  // lose the second label before the command could refuse it.
  const std::string with_duplicate =
      R"({"request":{"session":{"id":"dup","label":"a","label":"b","startedAt":"t"},"stoppedAt":"t",)"
      R"("startedAtMs":0,"stoppedAtMs":0,"perfEvents":[],"sendFlowReport":null}})";
  // The first three are stopped while the arguments are read and carry the "invalid args" prefix.
  // The unsafe id is a well-formed string, so it passes the reader and gets the export's own
  // message without that prefix.
  const Case cases[] = {
      {"duplicate key", with_duplicate,
       "invalid args `request` for command `export_perf_capture_bundle`: duplicate field `label`"},
      {"missing report", R"({"request":{"session":["nr","l","t"],"stoppedAt":"t","startedAtMs":0,"stoppedAtMs":0,)"
                         R"("perfEvents":[]}})",
       "invalid args `request` for command `export_perf_capture_bundle`: missing field `sendFlowReport`"},
      {"no request", "{}",
       "invalid args `request` for command `export_perf_capture_bundle`: command export_perf_capture_bundle "
       "missing required key request"},
      {"unsafe id", "{\"request\":" + request_json("..").dump() + "}",
       "invalid capture id `..`: it must be one folder name made of letters, digits, \".\", \"-\" and \"_\" (not "
       "\".\" or \"..\")"},
  };
  for (const Case& c : cases) {
    auto refused = invoke(c.args);
    EXPECT_EQ(refused.exit_code, 1) << c.name;
    // Compares only the last line of standard error. Searching from size - 2 skips the final
    // newline: for "log\nmsg\n" it finds index 3 and the text from 4 on is "msg\n". With no
    // earlier newline, npos + 1 is 0 and the whole text is compared.
    EXPECT_EQ(refused.err.substr(refused.err.rfind('\n', refused.err.size() - 2) + 1), c.error + "\n") << c.name;
  }
  // The successful call already made perf-captures, so the check is on the folders the refused ids
  // would have had.
  EXPECT_FALSE(fs::exists(logs / "perf-captures" / "dup"));
  EXPECT_FALSE(fs::exists(logs / "perf-captures" / "nr"));
}

}  // namespace
