// Drives the headless harness as a child process, as tests of later features do.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>
#include <sstream>
#include <iterator>
#include <ranges>
#include <regex>
#include <string_view>

#include "common/json.h"
#include "common/quote.h"
#include "process/child_groups.h"
#include "process/child_process.h"
#include "process/stop_gate.h"
#include "support/fake_programs.h"
#include "support/eventually.h"
#include "support/front_door_cases.h"
#include "support/invoke_session.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

// The set-up's trace lines come first on standard error; a failure's text is the last line.
std::string last_line(const std::string& text) {
  if (text.empty()) return text;
  size_t start = text.rfind('\n', text.size() - 2);
  return start == std::string::npos ? text : text.substr(start + 1);
}

// The session's answers (its lines with an "id"), in order; its other lines are events.
std::vector<Json> replies_of(const std::string& out) {
  std::vector<Json> replies;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto line = Json::parse(out.substr(start, end - start));
    if (line.contains("id")) replies.push_back(std::move(line));
  }
  return replies;
}

bool has_boot_line(const std::string& log) { return log.find("] [BOOT] Logging initialized\n") != std::string::npos; }

// One harness run with its own data and log directories.
class Harness : public ::testing::Test {
 protected:
  test_support::CommandResult invoke(std::vector<std::string> args, const std::string& stdin_text = {}) {
    std::vector<std::string> argv{QB_INVOKE_PATH, "--data-dir", (dir_ / "data").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_command(argv, stdin_text, {{"QUILLBAY_LOG_DIR", logs().string()}}, dir_.path());
  }
  fs::path logs() const { return dir_ / "logs"; }
  test_support::TempDir dir_;
};

TEST_F(Harness, OneShotRepliesOrFailsWithTheExactText) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, error;  // error: the last line on standard error, when the call fails
  };
  const std::string greeting = "\"Hello, x! You've been greeted from the Quillbay back end!\"\n";
  const Case cases[] = {
      {{"greet", R"({"name":"x","extra":[1]})"}, 0, greeting, ""},
      {{"greet", "{}"}, 1, "", "invalid args `name` for command `greet`: command greet missing required key name\n"},
      {{"greet"}, 1, "", "invalid args `name` for command `greet`: command greet missing required key name\n"},
      {{"greet", R"({"name":1})"}, 1, "",
       "invalid args `name` for command `greet`: invalid type: integer `1`, expected a string\n"},
      {{"greet", R"({"name":"a","name":"b"})"}, 1, "",
       "invalid args `name` for command `greet`: duplicate field `name`\n"},
      {{"Greet", "{}"}, 1, "", "Command Greet not found\n"},
      {{"greet ", "{}"}, 1, "", "Command greet  not found\n"},
      {{"gree", "{}"}, 1, "", "Command gree not found\n"},
      {{"get_diagnostics_logs", R"({"maxLinesPerLog":-1})"}, 1, "",
       "invalid args `maxLinesPerLog` for command `get_diagnostics_logs`: invalid value: integer `-1`, expected u64\n"},
      {{"get_diagnostics_logs", R"({"maxLinesPerLog":2.5})"}, 1, "",
       "invalid args `maxLinesPerLog` for command `get_diagnostics_logs`: invalid type: floating point `2.5`, expected "
       "u64\n"},
      {{"append_frontend_logs", R"({"lines":["[t] [info] one","two"]})"}, 0, "null\n", ""},
  };
  for (const Case& c : cases) {
    auto result = invoke(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(result.out, c.out) << c.args[0];
    if (c.exit_code != 0) {
      EXPECT_EQ(last_line(result.err), c.error) << c.args[0];
    }
  }
  EXPECT_EQ(test_support::read_text(logs() / "frontend.log"), "[t] [info] one\ntwo\n");

  auto bad_json = invoke({"greet", "{"});
  EXPECT_EQ(bad_json.exit_code, 1);
  EXPECT_TRUE(last_line(bad_json.err).starts_with("invalid JSON args: ")) << bad_json.err;
  EXPECT_EQ(invoke({}).exit_code, 2);
}

// One command's standard output is its reply alone, so it can be piped into a JSON reader; an
// event the command emitted before replying goes to standard error.
TEST_F(Harness, OneShotStandardOutputIsTheReplyAlone) {
  auto saved = invoke({"upsert_login_profile",
                       R"({"request":{"id":"p1","provider":"claude","displayName":"Mine","authType":"claude_oauth"}})"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  auto checked = invoke({"check_login_profile_readiness", R"({"profileId":"p1"})"});
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  auto reply = common::parse_json(checked.out);
  ASSERT_TRUE(reply) << reply.error() << "\n" << checked.out;
  EXPECT_EQ((*reply)["status"], "checking");
  EXPECT_NE(checked.err.find(R"({"event":"login-profiles:changed","payload":)"), std::string::npos) << checked.err;
}

TEST_F(Harness, OneShotLogCommandsSeeTheLogDirectory) {
  auto paths = invoke({"get_log_paths"});
  ASSERT_EQ(paths.exit_code, 0) << paths.err;
  const std::string dir = logs().string();
  EXPECT_EQ(paths.out, R"({"log_dir":")" + dir + R"(","frontend_log":")" + dir + R"(/frontend.log","backend_log":")" +
                           dir + "/backend.log\"}\n");

  auto bundle = invoke({"get_diagnostics_logs", R"({"maxLinesPerLog":null})"});
  ASSERT_EQ(bundle.exit_code, 0) << bundle.err;
  EXPECT_NE(bundle.out.find(R"("backendExcerpt":"[)"), std::string::npos) << bundle.out;
  EXPECT_NE(bundle.out.find(R"(] [BOOT] Logging initialized)"), std::string::npos) << bundle.out;
  EXPECT_NE(bundle.out.find(R"("metricKitDiagnosticFiles":[],"maxLinesPerLog":200})"), std::string::npos)
      << bundle.out;
}

TEST_F(Harness, SessionAnswersEachLineAndReadsArgsLikeTheOneShotMode) {
  const std::string input =
      R"({"id":1,"cmd":"greet","args":{"name":"a"}})"
      "\n"
      R"({"id":2,"cmd":"greet","args":{"name":"a","name":"b"}})"
      "\n"
      R"({"id":3,"cmd":"greet","args":{"skip":{"k":1,"k":2}, "name":"}{\"" }})"
      "\n\n"
      R"({"id":"four","cmd":"greet ","args":{}})"
      "\n"
      "not json\n"
      R"({"id":6,"cmd":7})"
      "\n"
      R"({"id":7,"cmd":"get_diagnostics_logs"})"
      "\n"
      // Lines that cannot be read whole, as the page's JSON.stringify writes them: a lone surrogate,
      // arguments nested deeper than the reader takes. Their id is still read.
      R"({"id":8,"cmd":"greet","args":{"name":"\ud800"}})"
      "\n" +
      std::string(R"({"id":9,"cmd":"greet","args":{"name":)") + std::string(600, '[') + std::string(600, ']') +
      "}}\n"
      R"({"id":10,"cmd":"greet","args":{"name":"b"}})"
      "\n";
  auto result = invoke({"--session"}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(result.out.substr(start, end - start));
  ASSERT_EQ(lines.size(), 10u) << result.out;
  EXPECT_EQ(lines[0], R"({"id":1,"ok":"Hello, a! You've been greeted from the Quillbay back end!"})");
  EXPECT_EQ(lines[1], R"({"id":2,"error":"invalid args `name` for command `greet`: duplicate field `name`"})");
  // A duplicate inside an argument the command does not read changes nothing.
  EXPECT_EQ(lines[2], R"({"id":3,"ok":"Hello, }{\"! You've been greeted from the Quillbay back end!"})");
  EXPECT_EQ(lines[3], R"({"id":"four","error":"Command greet  not found"})");
  EXPECT_TRUE(lines[4].starts_with(R"({"id":null,"error":"invalid request line: )")) << lines[4];
  EXPECT_EQ(lines[5], R"({"id":6,"error":"invalid request line: \"cmd\" must be a string"})");
  EXPECT_TRUE(lines[6].starts_with(R"({"id":7,"ok":{"logPaths":)")) << lines[6];
  EXPECT_TRUE(lines[6].ends_with(R"("maxLinesPerLog":200}})")) << lines[6];
  EXPECT_TRUE(lines[7].starts_with(R"({"id":8,"error":"invalid request line: )")) << lines[7];
  EXPECT_NE(lines[7].find("surrogate"), std::string::npos) << lines[7];
  EXPECT_TRUE(lines[8].starts_with(R"({"id":9,"error":"invalid request line: recursion limit exceeded)")) << lines[8];
  EXPECT_EQ(lines[9], R"({"id":10,"ok":"Hello, b! You've been greeted from the Quillbay back end!"})");
}

// A line is answered under the id the reader takes, the last of repeated "id" members, whether or
// not the rest of the line can be read; when that last id cannot be read itself, under none.
TEST_F(Harness, AnUnreadableLineIsAnsweredUnderTheIdItsReadableTwinGets) {
  const std::string input =
      R"({"id":4,"cmd":"greet","args":{"name":"a"},"id":5})"
      "\n"
      R"({"id":4,"cmd":"greet","args":{"name":"\ud800"},"id":5})"
      "\n"
      R"({"id":4,"cmd":"greet","args":{"name":"\ud800"},"id":"\ud800"})"
      "\n";
  auto result = invoke({"--session"}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<common::Json> replies;
  for (size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1)
    replies.push_back(common::Json::parse(result.out.substr(start, end - start)));
  ASSERT_EQ(replies.size(), 3u) << result.out;
  EXPECT_EQ(replies[0]["id"], 5);
  EXPECT_TRUE(replies[0].contains("ok")) << replies[0].dump();
  EXPECT_EQ(replies[1]["id"], 5);
  EXPECT_TRUE(replies[1].contains("error")) << replies[1].dump();
  EXPECT_TRUE(replies[2]["id"].is_null()) << replies[2].dump();
}

// A line may begin with one byte-order mark; a second one makes the line unreadable, however many
// follow, and a call never runs without the arguments its line holds.
TEST_F(Harness, ALineReadsAfterOneByteOrderMarkAndIsRefusedAfterTwoOrMore) {
  const std::string mark = "\xEF\xBB\xBF";
  std::string input;
  for (int marks = 0; marks <= 3; ++marks) {
    std::string marked;
    for (int i = 0; i < marks; ++i) marked += mark;
    const std::string n = std::to_string(marks);
    input += marked + R"({"id":"greet)" + n + R"(","cmd":"greet","args":{"name":"x"}})" "\n";
    input += marked + R"({"id":"logs)" + n + R"(","cmd":"get_diagnostics_logs","args":{"maxLinesPerLog":1}})" "\n";
  }
  auto result = invoke({"--session"}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<Json> replies = replies_of(result.out);
  ASSERT_EQ(replies.size(), 8u) << result.out;
  for (int marks = 0; marks <= 3; ++marks) {
    const common::Json& greet = replies[size_t(2 * marks)];
    const common::Json& logs = replies[size_t(2 * marks + 1)];
    SCOPED_TRACE(std::to_string(marks) + " marks: " + greet.dump() + "\n" + logs.dump().substr(0, 300));
    if (marks <= 1) {
      EXPECT_EQ(greet["id"], "greet" + std::to_string(marks));
      EXPECT_EQ(greet.value("ok", common::Json()), "Hello, x! You've been greeted from the Quillbay back end!");
      EXPECT_EQ(logs["id"], "logs" + std::to_string(marks));
      // 1 raised to the least taken, not the default 200 of a call without arguments.
      EXPECT_EQ(logs.value(common::Json::json_pointer("/ok/maxLinesPerLog"), common::Json()), 20);
    } else {
      for (const common::Json* reply : {&greet, &logs}) {
        EXPECT_TRUE((*reply)["id"].is_null());
        EXPECT_TRUE(reply->value("error", std::string()).starts_with(
            "invalid request line: parse error at line 1, column 4: "));
      }
    }
  }
}

// A line far longer than one read of standard input is answered whole, and the lines around it,
// in the same reads as its first and last bytes, are answered intact and in order.
TEST_F(Harness, ALongLineReadInPiecesLeavesTheLinesAroundItIntact) {
  const std::string pad(3 * 65536 + 123, 'x');
  const std::string input = R"({"id":1,"cmd":"greet","args":{"name":"a"}})"
                            "\n"
                            R"({"id":2,"cmd":"greet","args":{"pad":")" + pad + R"(","name":"long"}})"
                            "\n"
                            R"({"id":3,"cmd":"greet","args":{"name":"c"}})";  // the last, without "\n"
  auto result = invoke({"--session"}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<Json> replies = replies_of(result.out);
  ASSERT_EQ(replies.size(), 3u) << result.out.substr(0, 2000);
  const char* names[] = {"a", "long", "c"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(replies[size_t(i)]["id"], i + 1);
    EXPECT_EQ(replies[size_t(i)]["ok"], "Hello, " + std::string(names[i]) + "! You've been greeted from the Quillbay back end!");
  }
}

// A long line that fails near its end, by any fault a string can hold or by a missing brace, is
// answered under its id with the error of that fault, the very text the parse of the whole line
// gives, and the session reads on.
TEST_F(Harness, ALongLineThatFailsNearItsEndIsAnsweredWithItsFaultAndTheSessionReadsOn) {
  std::string words;
  while (words.size() < (size_t{4} << 20)) words += "lorem ipsum dolor sit amet ";
  const std::vector<std::string> ends = {"\"}", "", "\x01\"}}", "\xff\"}}", "\\udc00\"}}", "\\ud800x\"}}", "\\q\"}}", "\"} x"};
  std::string input;
  std::vector<std::string> errors;
  for (size_t i = 0; i < ends.size(); ++i) {
    const std::string line = R"({"id":)" + std::to_string(i) + R"(,"cmd":"greet","args":{"name":"a","pad":")" + words + ends[i];
    errors.push_back("invalid request line: " + common::shorten_message(common::parse_json(line).error()));
    input += line + "\n";
  }
  input += R"({"id":"after","cmd":"greet","args":{"name":"b"}})" "\n";
  auto result = invoke({"--session"}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<Json> replies = replies_of(result.out);
  ASSERT_EQ(replies.size(), ends.size() + 1) << result.out.substr(0, 2000);
  for (size_t i = 0; i < ends.size(); ++i) {
    EXPECT_EQ(replies[i]["id"], i);
    EXPECT_EQ(replies[i].value("error", ""), errors[i]);
  }
  EXPECT_EQ(replies.back()["ok"], "Hello, b! You've been greeted from the Quillbay back end!");
}

TEST(HarnessLogDirectory, EmptyValueAndDevelopmentFolderRules) {
  test_support::TempDir dir;
  fs::create_directories(dir / "quillbay" / "src");
  struct Case {
    std::vector<std::string> env_prefix;  // run through env(1) to set or unset the variable
    fs::path cwd;
    fs::path backend_log;
  };
  const Case cases[] = {
      {{"env", "QUILLBAY_LOG_DIR="}, dir.path(), dir / "backend.log"},
      {{"env", "-u", "QUILLBAY_LOG_DIR"}, dir / "quillbay" / "src", dir / "quillbay" / "runtime-logs" / "backend.log"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.env_prefix;
    argv.insert(argv.end(), {QB_INVOKE_PATH, "--data-dir", (dir / "data").string(), "greet", R"({"name":"x"})"});
    auto result = test_support::run_command(argv, {}, {}, c.cwd);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(has_boot_line(test_support::read_text(c.backend_log))) << c.backend_log;
  }
}

// The same argument texts reach the same answers through the desktop bridge (shell_bridge_test).
TEST_F(Harness, DuplicateKeysAreRefusedOnlyInArgumentsTheCommandReads) {
  std::string input;
  for (size_t i = 0; i < std::size(test_support::kDuplicateKeyCases); ++i)
    input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"greet","args":)" +
             std::string(test_support::kDuplicateKeyCases[i].args) + "}\n";
  auto result = invoke({"--session"}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  for (size_t i = 0; i < std::size(test_support::kDuplicateKeyCases); ++i) {
    const auto& c = test_support::kDuplicateKeyCases[i];
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << result.out;
    common::OrderedJson expected{{"id", i}};
    expected[c.ok ? "ok" : "error"] = std::string(c.answer);
    EXPECT_EQ(line, common::to_compact(expected)) << c.args;
  }
}

// Options come first in any order; usage problems stop the harness before anything is set up, and
// --help writes nothing either.
TEST(HarnessCommandLine, OptionsUsageAndUnknownCommands) {
  test_support::TempDir dir;
  const std::string data = (dir / "data").string();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // a line standard error holds (usage problems: the first)
    bool sets_up;     // the data and log folders exist afterwards
  } cases[] = {
      {{"--help"}, 0, "", false},
      {{"-h", "--data-dir", data}, 0, "", false},
      {{}, 2, "quillbay-invoke: missing command", false},
      {{"--data-dir"}, 2, "quillbay-invoke: option `--data-dir` needs a value", false},
      {{"--data-dir", "--session"}, 2, "quillbay-invoke: option `--data-dir` needs a value", false},
      {{"--session", "--verbose"}, 2, "quillbay-invoke: unknown option `--verbose`", false},
      {{"--data-dir", data, "--quillbay-codex-adapter"}, 2,
       "quillbay-invoke: unknown option `--quillbay-codex-adapter`", false},
      {{"--data-dir", data, "--data-dir", data, "greet"}, 2, "quillbay-invoke: option `--data-dir` given twice", false},
      {{"--session", "--data-dir", data, "greet"}, 2, "quillbay-invoke: --session takes no command", false},
      {{"--data-dir", data, "greet", "{}", "{}"}, 2, "quillbay-invoke: unexpected argument `{}`", false},
      {{"--data-dir", data, "gret", "{}"}, 1,
       "quillbay-invoke: no such command; the closest registered ones: greet, kv_set, kv_get", false},
      {{"--data-dir=" + data, "greet", R"({"name":"x"})"}, 0, "", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QB_INVOKE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = test_support::run_command(argv, "", {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}}, dir.path());
    std::string label = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(result.exit_code, c.exit_code) << label << "\n" << result.err;
    if (!c.err.empty()) {
      EXPECT_NE(result.err.find(c.err + "\n"), std::string::npos) << label << "\n" << result.err;
    }
    if (c.exit_code == 2) {
      EXPECT_NE(result.err.find("usage: quillbay-invoke"), std::string::npos) << label;
    }
    EXPECT_EQ(fs::exists(dir / "data"), c.sets_up) << label;
    EXPECT_EQ(fs::exists(dir / "logs"), c.sets_up) << label;
    if (c.sets_up) fs::remove_all(dir / "data"), fs::remove_all(dir / "logs");
  }

  auto help = test_support::run_command({QB_INVOKE_PATH, "--help"});
  EXPECT_TRUE(help.out.starts_with("usage: quillbay-invoke [--data-dir DIR] <command>")) << help.out;
  EXPECT_NE(help.out.find("\ncommands:\n  greet\n  append_frontend_logs\n"), std::string::npos) << help.out;

  // The unknown command's own error stays the last line, as the page would see it.
  auto unknown = test_support::run_command({QB_INVOKE_PATH, "--data-dir", data, "Greet"});
  EXPECT_EQ(last_line(unknown.err), "Command Greet not found\n");

  // The process mode is recognised first, before any option, as the desktop executable does.
  auto adapter = test_support::run_command({QB_INVOKE_PATH, "--quillbay-codex-adapter", "--data-dir", data});
  EXPECT_EQ(adapter.exit_code, 1);
  EXPECT_TRUE(adapter.out.starts_with(R"({"content":"Codex adapter failed: )")) << adapter.out;
  EXPECT_FALSE(fs::exists(dir / "data"));
}

// A termination request while a command waits on git shuts the harness down in order: git's
// process group (here a stand-in git that never finishes) ends with it, nothing outlives it.
TEST(HarnessShutdown, ASignalEndsTheChildrenOfRunningCommandsAndClosesTheStore) {
  test_support::TempDir dir;
  fs::create_directories(dir / "bin");
  const fs::path pid_file = dir / "git.pid";
  {
    std::ofstream git(dir / "bin" / "git");
    git << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nsleep 300 &\nwait\n";
  }
  fs::permissions(dir / "bin" / "git", fs::perms::owner_all);

  child_process::Command harness(QB_INVOKE_PATH);
  harness.args({"--session", "--data-dir", (dir / "data").string()})
      .env("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"))
      .env("QUILLBAY_LOG_DIR", (dir / "logs").string())
      .stdin_mode(child_process::Stdio::piped)
      .stdout_mode(child_process::Stdio::null)
      .stderr_mode(child_process::Stdio::null);
  auto child = child_process::spawn(harness);
  ASSERT_TRUE(child) << child.error();
  const std::string request =
      R"({"id":1,"cmd":"list_files_at_commit","args":{"repoPath":")" + dir.path().string() + R"(","commit":"HEAD"}})" "\n";
  ASSERT_EQ(::write(child->stdin_pipe.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));

  std::string pid_text;
  while ((pid_text = test_support::read_text(pid_file)).empty() || pid_text.back() != '\n')
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t git_group = std::stoi(pid_text);
  ASSERT_TRUE(child_groups::group_alive(git_group));

  ::kill(child->pid, SIGTERM);
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code(), 128 + SIGTERM) << status->to_string();
  EXPECT_FALSE(child_groups::group_alive(git_group));
  const std::string backend = test_support::read_text(dir / "logs" / "backend.log");
  // git's group, and any start-up work still running beside it on a busy machine.
  std::smatch ended;
  ASSERT_TRUE(std::regex_search(backend, ended, std::regex(R"(\[Shutdown\] Ended child process groups count=(\d+))")))
      << backend;
  EXPECT_GE(std::stoi(ended[1]), 1) << backend;
  EXPECT_NE(backend.find("[Shutdown] Done"), std::string::npos) << backend;
}

// Calls read before a restart are answered by the image that read them: a commit import held in
// its git (a stand-in that never finishes) and a greeting queued behind it, written together with
// the restart. The import ends with the stop, the greeting gets the stop's error, and the new image
// serves on.
TEST(HarnessRestart, EveryCallReadBeforeARestartIsAnswered) {
  test_support::TempDir dir;
  test_support::write_script(dir / "bin", "git", "sleep 300 &\nwait\n");
  test_support::InvokeSession session(dir / "data", {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                                                     {"QUILLBAY_LOG_DIR", (dir / "logs").string()}});
  auto commit = [](char sha, std::vector<std::string> parents) {
    return Json{{"sha", std::string(40, sha)}, {"parents", parents}};
  };
  session.call("import_local_commits", {{"workspaceId", "ws-1"}, {"commits", Json::array({commit('a', {})})}});
  // The parent is neither stored nor given: the import reads it from git.
  const Json held_import{{"workspaceId", "ws-1"},
                         {"commits", Json::array({commit('b', {std::string(40, 'c')})})},
                         {"repoPath", dir.path().string()}};
  const std::vector<int> ids = session.send_together(
      {{"import_local_commits", held_import}, {"greet", {{"name", "x"}}}, {"plugin:process|restart", Json::object()}});
  ASSERT_EQ(ids.size(), 3u);

  // The old image reads nothing after the restart line: what follows is the new image's once the
  // shutdown has begun. Once the new image answers, the old one has printed every answer it gave.
  ASSERT_TRUE(test_support::eventually([&] { return session.stderr_text().find("[Shutdown]") != std::string::npos; }))
      << session.stderr_text();
  EXPECT_EQ(session.call("greet", {{"name", "again"}}), "Hello, again! You've been greeted from the Quillbay back end!");
  const Json import_reply = session.wait_for_reply(ids[0]), greeting = session.wait_for_reply(ids[1]);
  EXPECT_NE(import_reply.value("error", "").find(stop_gate::kEndedByTheStop), std::string::npos)
      << common::to_compact(import_reply);
  EXPECT_EQ(greeting.value("error", ""), stop_gate::kEndedByTheStop) << common::to_compact(greeting);
  EXPECT_EQ(session.finish(), 0) << session.stderr_text();
}

// One request line as the page writes it, with an id the test chooses.
std::string request_line(int id, const std::string& command, const Json& args) {
  return common::to_compact(Json{{"id", id}, {"cmd", command}, {"args", args}}) + "\n";
}

const std::string kGreetingTail = "! You've been greeted from the Quillbay back end!";

// Lines written after a restart in the same write are the new image's: it runs them before it reads
// on, a restart among them hands the rest on once more, and a line cut at the end of the write is
// completed from standard input. The memory file they ride in, and the variable naming it, reach no
// child of the new image.
TEST(HarnessRestart, CallsWrittenAfterARestartAreRunByTheNewImage) {
  test_support::TempDir dir;
  const fs::path seen = dir / "git-saw";
  test_support::write_script(dir / "bin", "git", "{ env; ls -l /proc/$$/fd; } >> '" + seen.string() + "'\nexit 1\n");
  test_support::InvokeSession session(dir / "data", {{"PATH", (dir / "bin").string() + ":" + std::getenv("PATH")},
                                                     {"QUILLBAY_LOG_DIR", (dir / "logs").string()}});
  const Json restart = Json::object();
  const std::string cut_line = request_line(106, "greet", {{"name", "z"}});
  const size_t cut = cut_line.size() / 2;
  ASSERT_TRUE(session.send_text(
      request_line(101, "plugin:process|restart", restart) + request_line(102, "plugin:process|restart", restart) +
      request_line(103, "kv_set", {{"sessionId", "s"}, {"key", "k"}, {"value", "v"}}) + "not json\n" +
      request_line(104, "kv_get", {{"sessionId", "s"}, {"key", "k"}}) +
      request_line(105, "list_files_at_commit", {{"repoPath", dir.path().string()}, {"commit", "HEAD"}}) +
      cut_line.substr(0, cut)));
  // The third image runs what the first two handed on; the rest of the cut line comes after.
  EXPECT_EQ(session.wait_for_reply(103), (Json{{"id", 103}, {"ok", nullptr}}));
  EXPECT_EQ(session.wait_for_reply(104), (Json{{"id", 104}, {"ok", "v"}}));
  EXPECT_TRUE(session.wait_for_reply(105).contains("error"));  // the stand-in git fails
  ASSERT_TRUE(session.send_text(cut_line.substr(cut)));
  EXPECT_EQ(session.wait_for_reply(106), (Json{{"id", 106}, {"ok", "Hello, z" + kGreetingTail}}));
  const Json unreadable = session.wait_for_line(
      "the answer to the unreadable line", [](const Json& l) { return l.is_object() && l.contains("id") && l["id"].is_null(); },
      test_support::kPatience);
  EXPECT_TRUE(unreadable.value("error", "").starts_with("invalid request line: ")) << common::to_compact(unreadable);
  // Two restarts, so two shutdowns so far.
  const std::string log = test_support::read_text(dir / "logs" / "backend.log");
  EXPECT_EQ(std::ranges::distance(std::views::split(log, std::string_view("[Shutdown] Done"))), 3) << log;
  EXPECT_EQ(session.finish(), 0) << session.stderr_text();
  size_t answers = 0;
  for (const Json& line : session.lines()) answers += line.is_object() && line.contains("id");
  EXPECT_EQ(answers, 5u);  // each line once, the restarts none

  const std::string saw = test_support::read_text(seen);
  EXPECT_NE(saw.find("PATH="), std::string::npos) << "the stand-in git never ran";
  EXPECT_EQ(saw.find("QUILLBAY_CARRIED_INPUT_FD"), std::string::npos) << saw;
  EXPECT_EQ(saw.find("carried-input"), std::string::npos) << saw;
}

// A call still running when a restart comes ends before the store closes: an import of many commits
// the lane is busy with stores them all and answers so (or, should it outlast the shutdown's wait,
// gets the stop's error), never the closed store's text; the call queued behind it gets the stop's
// error after it, in the order of the requests.
TEST(HarnessRestart, ACallRunningAtTheRestartAnswersBeforeTheStoreCloses) {
  test_support::TempDir dir;
  test_support::InvokeSession session(dir / "data", {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}});
  constexpr int kCommits = 2000;
  auto sha = [](int n) {
    std::string text = std::to_string(n);
    return std::string(40 - text.size(), '0') + text;
  };
  Json commits = Json::array();
  for (int n = 1; n <= kCommits; ++n)
    commits.push_back({{"sha", sha(n)}, {"parents", n == 1 ? Json::array() : Json::array({sha(n - 1)})}});
  // A long blank line keeps the reader busy after the import, so the lane has started it when the
  // restart line is read.
  const std::vector<int> ids{101, 102};
  ASSERT_TRUE(session.send_text(request_line(101, "import_local_commits", {{"workspaceId", "ws-1"}, {"commits", commits}}) +
                                std::string(1 << 20, ' ') + "\n" + request_line(102, "greet", {{"name", "x"}}) +
                                request_line(103, "plugin:process|restart", Json::object())));
  const Json imported = session.wait_for_reply(ids[0]);
  if (imported.contains("ok")) {
    EXPECT_EQ(imported["ok"], kCommits);  // the count its write stored
  } else {
    EXPECT_EQ(imported.value("error", ""), stop_gate::kEndedByTheStop) << common::to_compact(imported);
  }
  EXPECT_EQ(session.wait_for_reply(ids[1]).value("error", ""), stop_gate::kEndedByTheStop);
  std::vector<Json> answers;
  for (const Json& line : session.lines())
    if (line.contains("id") && (line["id"] == ids[0] || line["id"] == ids[1])) answers.push_back(line["id"]);
  EXPECT_EQ(answers, (std::vector<Json>{ids[0], ids[1]}));  // in the order of the requests
  EXPECT_EQ(session.finish(), 0) << session.stderr_text();
}

// A termination request during a restart ends the harness, and every call it had read is answered
// all the same: the one after the restart line by whichever image the request reaches (run, or the
// stop's error).
TEST(HarnessRestart, ATerminationRequestDuringARestartLeavesNoCallReadUnanswered) {
  test_support::TempDir dir;
  test_support::InvokeSession session(dir / "data", {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}});
  const std::vector<int> ids = session.send_together(
      {{"greet", {{"name", "a"}}}, {"plugin:process|restart", Json::object()}, {"greet", {{"name", "b"}}}});
  ASSERT_EQ(ids.size(), 3u);
  // Once the first is answered (run, or stopped by the restart), the whole write has been read.
  ASSERT_FALSE(session.wait_for_reply(ids[0]).is_null());
  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  const Json after = session.wait_for_reply(ids[2]);
  if (after.contains("ok")) EXPECT_EQ(after["ok"], "Hello, b" + kGreetingTail);
  else EXPECT_EQ(after.value("error", ""), stop_gate::kEndedByTheStop) << common::to_compact(after);
  EXPECT_EQ(session.finish(), 128 + SIGTERM) << session.stderr_text();
}

}  // namespace
