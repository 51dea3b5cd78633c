// The terminal commands as the page calls them: their arguments and failure texts through the
// command table, and a whole session through the headless harness's front door.
#include "commands/page_commands.h"
#include "ipc/command_registry.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/file_io.h"

#include "support/invoke_session.h"
#include "support/test_app.h"
#include "terminal/terminal_input.h"
#include "terminal/terminal_state.h"
#include "terminal_fixture.h"

namespace {

using namespace terminal_test;
using command_registry::invoke_and_wait;
using command_registry::Payload;

// Exercises the terminal commands both in this process, through a command table and a test app,
// and in a separate harness process that answers in JSON lines. In the first case call() waits for
// a command's reply, while the session's output arrives apart from it through the channel sink,
// which gathers it in sent_ under mutex_. In the second, InvokeSession sends the calls and keeps
// the lines that come back. TerminalWrites builds on the harness: its SetUp leaves writes waiting
// on a busy shell, and each of its tests ends that wait in another way.
class TerminalCommands : public TerminalTest {
 protected:
  void SetUp() override {
    TerminalTest::SetUp();
    page_commands::register_terminal_commands(table_);
    app_.manage(std::make_shared<terminal::TerminalState>());
    // The message is only a view, so a copy is kept. The lock is needed because the test reads
    // sent_ while messages may still be arriving.
    app_.set_channel_sink([this](uint32_t channel, std::string_view message) {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(channel, std::string(message));
      return true;
    });
  }
  void TearDown() override {
    // The state is shut down while mutex_ and sent_ still exist. Both are declared after app_ and
    // so destroyed before it, and the sink installed in app_ uses them.
    app_.try_state<terminal::TerminalState>()->shutdown();
    TerminalTest::TearDown();
  }

  command_registry::Reply call(const std::string& name, const Json& args) {
    return invoke_and_wait(table_, app_, name, Payload::from_json(args));
  }

  test_support::TempDir app_dir_;
  app::AppHandle app_ = test_support::make_test_app(app_dir_.path());
  command_registry::CommandTable table_;
  std::mutex mutex_;
  // Pairs of channel number and message text, in order of arrival.
  std::vector<std::pair<uint32_t, std::string>> sent_;
};

TEST_F(TerminalCommands, RefuseBadArgumentsAndUnknownSessions) {
  // A well-formed request; the bad ones below are copies with a single field changed, so the error
  // can only come from that field.
  const Json create = {{"repoPath", repo_.path().string()}, {"commitSha", first_}, {"cols", 80}, {"rows", 24},
                       {"onEvent", "__CHANNEL__:7"}};
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  Json too_wide = create, bad_channel = create;
  // The largest u16 is 65535, so 70000 fails while the arguments are being read.
  too_wide["cols"] = 70000;
  bad_channel["onEvent"] = "__CHANNEL__:x";
  const std::string gone = "Terminal session is no longer active: nope";
  // "eA==" is valid base64 for a single "x", so that write gets as far as the session lookup.
  // "abc" lacks its padding and is refused before it, although the session is just as unknown.
  const Case cases[] = {
      {"create_terminal_session", too_wide,
       "invalid args `cols` for command `create_terminal_session`: invalid value: integer `70000`, expected u16"},
      {"create_terminal_session", bad_channel,
       "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format"},
      {"write_terminal_session", {{"sessionId", "nope"}, {"dataBase64", "eA=="}}, gone},
      // The input is checked before the session is looked up.
      {"write_terminal_session", {{"sessionId", "nope"}, {"dataBase64", "abc"}},
       "Invalid terminal input encoding: Invalid padding"},
      {"resize_terminal_session", {{"sessionId", "nope"}, {"cols", 80}, {"rows", 24}}, gone},
      {"acknowledge_terminal_output", {{"sessionId", "nope"}, {"sequence", 1}}, gone},
      {"close_terminal_session", {{"sessionId", "nope"}}, gone},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply) << c.command << " " << c.args;
    EXPECT_EQ(reply.error(), c.error) << c.command;
  }
}

TEST_F(TerminalCommands, ASessionThroughTheTableSendsOnItsCallsChannel) {
  auto created = call("create_terminal_session", {{"repoPath", repo_.path().string()},
                                                  {"commitSha", first_},
                                                  {"cols", 80},
                                                  {"rows", 24},
                                                  {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(created) << created.error();
  std::vector<std::string> keys;
  // The keys are collected in the order of the reply, so the comparison fixes their order as well
  // as their names.
  for (const auto& [key, value] : created->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "repoPath", "commitSha", "worktreePath", "processId",
                                            "reusedWorktree"}));
  const std::string id = (*created)["sessionId"];
  // The shell itself ends the session here, and its exit code 4 must come back in the last
  // message.
  auto input = call("write_terminal_session", {{"sessionId", id}, {"dataBase64", common::base64::encode("exit 4\n")}});
  ASSERT_TRUE(input) << input.error();
  // A successful write replies with null; what the shell prints comes over the channel instead.
  EXPECT_EQ(*input, nullptr);

  // Nothing is acknowledged here, and a few output messages fit the window.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<std::pair<uint32_t, std::string>> sent;
  // Polls until the latest message is the exit message. Each round copies sent_ under the lock and
  // inspects the copy, so the sink is not held up during the sleep. At the deadline the loop
  // simply ends and the checks below fail on what has arrived.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      sent = sent_;
    }
    if (!sent.empty() && sent.back().second.find(R"("type":"exit")") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sent.empty());
  // The number comes from "__CHANNEL__:7" in the create call, and sequences start at 1.
  EXPECT_EQ(sent.front().first, 7u);
  EXPECT_TRUE(sent.front().second.starts_with(R"({"type":"output","sequence":1,)")) << sent.front().second;
  // The text is compared whole, so key order and the explicit nulls count too.
  EXPECT_EQ(sent.back().second,
            R"({"type":"exit","exit_code":4,"signal":null,"worktree_disposition":"removed","cleanup_message":null})");
}

TEST(TerminalHarness, SessionMessagesArriveOnTheChannelTheCallNamed) {
  // Declared first and so destroyed last: the repository, the data folder and the worktrees all
  // lie inside it.
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "repo");
  repo.write("a.txt", "a\n");
  const std::string commit = repo.commit_all("one");
  test_support::InvokeSession session(dir / "data", {{"SHELL", "/bin/sh"},
                                                     {"QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").string()}});
  // The commit is given by its first seven characters and must come back in full. The size is out
  // of range on both sides, 0 columns and 1000 rows, and is brought into range instead of being
  // refused.
  Json info = session.call("create_terminal_session", {{"repoPath", repo.path().string()},
                                                       {"commitSha", commit.substr(0, 7)},
                                                       {"cols", 0},
                                                       {"rows", 1000},
                                                       {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["commitSha"], commit);
  Json first = session.wait_for_line("the first channel message",
                                     [](const Json& line) { return line.contains("channel"); }, 60s);
  EXPECT_EQ(first["channel"], 1);
  EXPECT_EQ(first["message"]["sequence"], 1);

  // stty prints rows before columns, so the adjusted size shows up as "500 2" in the output.
  session.call("write_terminal_session",
               {{"sessionId", info["sessionId"]}, {"dataBase64", common::base64::encode("stty size; exit 3\n")}});
  Json exit = session.wait_for_line("the exit message", [](const Json& line) {
    return line.contains("message") && line["message"]["type"] == "exit";
  }, 60s);
  EXPECT_EQ(exit["message"]["exit_code"], 3);
  EXPECT_EQ(exit["message"]["worktree_disposition"], "removed");
  std::string output;
  // lines() still holds the first message waited for above, so counting starts at 1; a gap, a
  // repeat or a swap would break the match.
  uint64_t expected_sequence = 1;
  for (const Json& line : session.lines()) {
    if (!line.contains("message") || line["message"]["type"] != "output") continue;
    EXPECT_EQ(line["message"]["sequence"], expected_sequence++);
    // The pieces are joined before the search, because the shell's output may be split between
    // messages at any byte.
    output += *common::base64::decode(line["message"]["data_base64"].get<std::string>());
  }
  // The terminal turns the shell's newline into a carriage return and a newline.
  EXPECT_NE(output.find("500 2\r\n"), std::string::npos) << output;

  Json editors = session.call("get_available_editors", Json::object());
  ASSERT_TRUE(editors.is_array());
  // Only the first entry is checked, since the editors after it depend on the machine.
  EXPECT_EQ(editors[0], (Json{{"name", "Finder"}, {"command", "open"}, {"icon_key", "finder"}}));
  EXPECT_EQ(session.finish(), 0);
}

// A shell busy with `sleep 300` takes no input: a write of 60,000 bytes of short lines waits
// for it, and every write that would take what waits past the session's bound is refused at once.
// How the wait ends (a close, the harness's termination) is the test's.
class TerminalWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "a\n");
    commit = repo.commit_all("one");
    session = std::make_unique<test_support::InvokeSession>(
        dir / "data", std::map<std::string, std::string>{{"SHELL", "/bin/sh"},
                                                        {"QUILLBAY_LOG_DIR", (dir / "logs").string()},
                                                        {"QUILLBAY_WORKTREE_ROOT", (dir / "worktrees").string()}});
    Json info = session->call("create_terminal_session", {{"repoPath", repo.path().string()},
                                                          {"commitSha", commit},
                                                          {"cols", 80},
                                                          {"rows", 24},
                                                          {"onEvent", "__CHANNEL__:1"}});
    ASSERT_TRUE(info.is_object());
    session_id = info["sessionId"].get<std::string>();
    // call() waits for the reply, so the sleep command has been accepted before the bulk input
    // follows.
    session->call("write_terminal_session", write_args("sleep 300\n"));

    // Each line is 13 bytes and starts with ":", the shell's command that does nothing. The loop
    // stops at 4,616 lines, or 60,008 bytes, and the write below cuts that to exactly 60,000.
    std::string lines;
    while (lines.size() < 60'000) lines += ": 0123456789\n";
    // send() returns the request's id without waiting; call() would block here, as the reply does
    // not come while the shell sleeps.
    stuck.push_back(session->send("write_terminal_session", write_args(lines.substr(0, 60'000))));
    // A write counts against the bound until its last byte is in: three of these fit beside it
    // (256,608 bytes), and whichever comes fourth is refused at once.
    std::vector<int> more;
    // 60,000 bytes and three writes of 65,536 make 256,608; a fourth would make 322,144, past the
    // bound of 262,144.
    for (int i = 0; i < 4; ++i)
      more.push_back(session->send("write_terminal_session", write_args(std::string(terminal::kMaxInputBytes, '\n'))));
    // Any of the four may be the one refused, so the search goes by the error text and not by an
    // id.
    Json refused = session->wait_for_line("a write refused by the bound", [](const Json& line) {
      return line.is_object() && line.value("error", "").starts_with("Terminal input buffer is full: ");
    }, 60s);
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused["error"], "Terminal input buffer is full: 256608 bytes are waiting for the shell, and a "
                                "session holds at most 262144.");
    // The refused write already has its answer. The other three join the first, which leaves four
    // ids in stuck.
    for (int id : more)
      if (refused["id"] != id) stuck.push_back(id);
    // The shell has taken none of it: every other write still waits.
    for (const Json& line : session->lines())
      for (int id : stuck) EXPECT_FALSE(line.is_object() && line.contains("id") && line["id"] == id) << line;
  }

  // Uses session_id, so it works only once SetUp has created the session.
  Json write_args(const std::string& bytes) const {
    return {{"sessionId", session_id}, {"dataBase64", common::base64::encode(bytes)}};
  }

  // Members are destroyed in reverse order, so the harness session goes before the folder it works
  // in.
  test_support::TempDir dir;
  test_support::GitRepo repo{dir / "repo"};
  std::string commit;
  std::unique_ptr<test_support::InvokeSession> session;
  std::string session_id;
  std::vector<int> stuck;  // the writes waiting for the shell
};

TEST_F(TerminalWrites, CloseEndsTheWaitingWritesAndTheHarnessExitsAtEndOfInput) {
  ASSERT_FALSE(HasFatalFailure());
  session->call("close_terminal_session", {{"sessionId", session_id}});
  for (int id : stuck) {
    // Bounded well below the shell's 300 seconds: the close itself answers them.
    Json reply = session->wait_for_reply(id, 30s);
    EXPECT_EQ(reply.value("error", ""), terminal::kInputClosedMessage) << reply;
  }
  // The write may find the session closing or already removed from the list, so either text is
  // accepted.
  Json later = session->call_raw("write_terminal_session", write_args("echo after\n"), 30s);
  const std::string error = later.value("error", "");
  EXPECT_TRUE(error == terminal::kInputClosedMessage || error == "Terminal session is no longer active: " + session_id)
      << later;
  // finish() gives the harness's exit status, and 0 means that the closed session and its ended
  // writes did not count as a failure.
  EXPECT_EQ(session->finish(60s), 0);
  EXPECT_EQ(common::read_file_bytes(dir / "logs" / "backend.log").value_or("").find("A call is still running"),
            std::string::npos);
}

TEST_F(TerminalWrites, ATerminationSignalEndsTheWaitingWritesInTheOrderlyShutdown) {
  ASSERT_FALSE(HasFatalFailure());
  ::kill(session->pid(), SIGTERM);
  // No close command was sent, so these replies can only come from the harness's own shutdown.
  for (int id : stuck) {
    Json reply = session->wait_for_reply(id, 30s);
    EXPECT_EQ(reply.value("error", ""), terminal::kInputClosedMessage) << reply;
  }
  // The usual status for an end by signal: SIGTERM is 15, which gives 143.
  EXPECT_EQ(session->finish(60s), 128 + SIGTERM);
  EXPECT_EQ(common::read_file_bytes(dir / "logs" / "backend.log").value_or("").find("A call is still running"),
            std::string::npos);
}

}  // namespace
