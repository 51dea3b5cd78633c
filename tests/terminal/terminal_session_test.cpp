// Terminal sessions end to end on real repositories and pseudo-terminals: the worktree each shell
// runs in and what becomes of it, the channel's messages, input, sizes, flow control, closing and
// the destruction of the state.
#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/ids.h"
#include "git/repo_lock.h"
#include "support/process_probe.h"
#include "terminal/session_spawn.h"
#include "terminal/terminal_input.h"
#include "terminal_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_test;
using terminal::TerminalSessionInfo;

// Matches may overlap, because the search resumes one character after each hit: "aa" is counted
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Output messages numbered 1, 2, 3... without gaps, then exactly one exit message, last.
void expect_ordered_stream(const RecordingChannel& channel) {
  // messages() returns a copy taken under the channel's lock, so the checks see one fixed list.
  // Call this helper after the exit message has arrived, or the last entry may still be output.
  auto messages = channel.messages();
  ASSERT_FALSE(messages.empty());
  // Stopping at i + 1 < size leaves the last message to the exit check below. With three messages,
  // entries 0 and 1 must be output numbered 1 and 2.
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["type"], "output") << i;
    EXPECT_EQ(messages[i]["sequence"], i + 1) << i;
    // byte_length counts decoded bytes, not base64 characters: "hi" travels as "aGk=" with a
    // byte_length of 2.
    EXPECT_EQ(messages[i]["byte_length"].get<uint64_t>(),
              common::base64::decode(messages[i]["data_base64"].get<std::string>())->size());
  }
  EXPECT_EQ(messages.back()["type"], "exit");
}

using TerminalSession = TerminalTest;
using TerminalSessionWrites = TerminalTest;

// Follows one session from creation to exit. What comes after the exit message is checked without
// polling, so the test relies on the worktree being removed, the log line written and the session
// unregistered before that message is sent.
TEST_F(TerminalSession, ShellRunsInTheCommitsWorktreeAndItsExitRemovesIt) {
  ::testing::internal::CaptureStderr();
  auto channel = RecordingChannel::make();
  // The commit is given by its first eight characters and must come back as the full id. The size
  // asks for 0 columns and 1000 rows, both outside the accepted range.
  auto info = open(*channel, first_.substr(0, 8), 0, 1000);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(common::is_uuid_text(info->session_id));
  EXPECT_EQ(info->repo_path, fs::canonical(repo_.path()).string());
  EXPECT_EQ(info->commit_sha, first_);
  EXPECT_TRUE(info->worktree_path.ends_with("terminals/" + first_)) << info->worktree_path;
  EXPECT_TRUE(info->process_id.has_value());
  EXPECT_FALSE(info->reused_worktree);

  // A login shell with the terminal's variables, in the worktree, on a clamped 500 by 2 terminal.
  ASSERT_TRUE(type(info->session_id, "stty size; echo \"$0 $TERM $COLORTERM $TERM_PROGRAM\"; pwd; cat README.md\n"));
  // wait_for_output records a failure itself, so its result can be dropped. The patterns end in
  // "\r\n" because the terminal turns each newline of the output into that pair.
  channel->wait_for_output("500 2\r\n");  // rows, then columns
  // The leading dash in $0 is how a shell is told to act as a login shell.
  channel->wait_for_output("-sh xterm-256color truecolor Quillbay\r\n");
  channel->wait_for_output(info->worktree_path + "\r\n");
  // README.md reads "hello again" in the second commit, so "hello" directly followed by the line
  // end shows that the first commit is checked out.
  channel->wait_for_output("hello\r\n");
  EXPECT_EQ(channel->messages().front()["sequence"], 1);

  ASSERT_TRUE(type(info->session_id, "exit 3\n"));
  channel->wait_for_exit();
  // Comparing the raw text also pins the order of the keys and the explicit nulls, which checks of
  // single fields would not show.
  EXPECT_EQ(channel->texts().back(),
            R"({"type":"exit","exit_code":3,"signal":null,"worktree_disposition":"removed","cleanup_message":null})");
  expect_ordered_stream(*channel);
  EXPECT_FALSE(fs::exists(info->worktree_path));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[TERMINAL_WORKTREE] event=cleanup.removed"),
            std::string::npos);

  // The session is gone for every command.
  const std::string gone = "Terminal session is no longer active: " + info->session_id;
  EXPECT_EQ(type(info->session_id, "x").error(), gone);
  EXPECT_EQ(terminal::resize_terminal_session(manager(), info->session_id, 80, 24).error(), gone);
  EXPECT_EQ(manager()->acknowledge(info->session_id, 1).error(), gone);
  EXPECT_EQ(manager()->request_close(info->session_id).error(), gone);
  EXPECT_TRUE(manager()->session_ids().empty());
  EXPECT_TRUE(manager()->workspaces().empty());
}

// A worktree outlives its shell in two cases shown here: it has uncommitted changes, or another
// shell still uses it. Only the exit of its last shell, with no changes left, removes it.
TEST_F(TerminalSession, DirtyWorktreeIsKeptAndReusedAndSharedOnesOutliveTheirFirstShell) {
  auto dirtying = RecordingChannel::make();
  auto first = open(*dirtying, first_);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(type(first->session_id, "echo x > new.txt; exit\n"));
  Json exit = dirtying->wait_for_exit();
  EXPECT_EQ(exit["exit_code"], 0);
  EXPECT_EQ(exit["worktree_disposition"], "retainedDirty");
  EXPECT_EQ(exit["cleanup_message"], "Terminal worktree was kept because it has uncommitted changes: ?? new.txt");
  EXPECT_TRUE(fs::exists(fs::path(first->worktree_path) / "new.txt"));

  // Two shells join the kept worktree, by its full and its short id.
  auto a = RecordingChannel::make(), b = RecordingChannel::make();
  auto joined = open(*a, first_);
  auto joined_short = open(*b, first_.substr(0, 10));
  ASSERT_TRUE(joined && joined_short);
  for (const auto* info : {&*joined, &*joined_short}) {
    EXPECT_TRUE(info->reused_worktree);
    EXPECT_EQ(info->worktree_path, first->worktree_path);
  }
  // Removing the file leaves the worktree without changes, so "shared" below can only come from
  // the other shell, and the later exit is free to remove the directory.
  ASSERT_TRUE(type(joined->session_id, "rm new.txt; exit\n"));
  EXPECT_EQ(a->wait_for_exit()["worktree_disposition"], "shared");
  // The recorder keeps the exit message, so a second wait returns the same one at once.
  EXPECT_EQ(a->wait_for_exit()["cleanup_message"], nullptr);
  EXPECT_TRUE(fs::exists(first->worktree_path));
  ASSERT_TRUE(type(joined_short->session_id, "exit\n"));
  EXPECT_EQ(b->wait_for_exit()["worktree_disposition"], "removed");
  EXPECT_FALSE(fs::exists(first->worktree_path));
}

// Two threads open sessions at one commit, one by its full id and one through the branch main,
// which points at the second commit. They must share a single preparation.
TEST_F(TerminalSession, CreationsAtOneCommitPrepareItsWorktreeOnce) {
  ::testing::internal::CaptureStderr();
  auto a = RecordingChannel::make(), b = RecordingChannel::make();
  auto first = std::async(std::launch::async, [&] { return open(*a, second_); });
  auto other = std::async(std::launch::async, [&] { return open(*b, "main"); });
  // Both creations have to finish before the capture ends, or the log could miss one of their
  // lines.
  auto x = first.get(), y = other.get();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->worktree_path, y->worktree_path);
  // Neither creation counts as the one that joined later: both report the same flag.
  EXPECT_EQ(x->reused_worktree, y->reused_worktree);
  EXPECT_EQ(count_of(log, "[TERMINAL_WORKTREE] event=ready"), 1u) << log;
  ASSERT_TRUE(manager()->request_close(x->session_id));
  ASSERT_TRUE(manager()->request_close(y->session_id));
  // Both exits are awaited because the directory goes away with whichever session ends last.
  a->wait_for_exit();
  b->wait_for_exit();
  EXPECT_FALSE(fs::exists(x->worktree_path));
}

// Preparing the directory again under a running shell is refused. Once that shell has left, the
// same commit gets a new worktree.
TEST_F(TerminalSession, AWorktreeDeletedByHandIsPreparedAgainOnlyWhenNoShellUsesIt) {
  auto a = RecordingChannel::make();
  auto running = open(*a, first_);
  ASSERT_TRUE(running);
  fs::remove_all(running->worktree_path);
  auto refused = RecordingChannel::make();
  auto joined = open(*refused, first_);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Terminal worktree disappeared while a shell was attached.");

  // The shell's working directory no longer exists, so it moves to / before it exits.
  ASSERT_TRUE(type(running->session_id, "cd /; exit\n"));
  EXPECT_EQ(a->wait_for_exit()["worktree_disposition"], "removed");
  auto again = RecordingChannel::make();
  auto prepared = open(*again, first_);
  ASSERT_TRUE(prepared) << prepared.error();
  // False shows that the entry of the deleted worktree was not carried over to the new session.
  EXPECT_FALSE(prepared->reused_worktree);
  EXPECT_TRUE(fs::is_directory(prepared->worktree_path));
  ASSERT_TRUE(manager()->request_close(prepared->session_id));
  again->wait_for_exit();
}

TEST_F(TerminalSession, ASignalEndingTheShellIsReportedWithItsDescription) {
  auto channel = RecordingChannel::make();
  auto info = open(*channel, first_);
  ASSERT_TRUE(info);
  // The shell expands $$ to its own process id and so kills itself.
  ASSERT_TRUE(type(info->session_id, "kill -9 $$\n"));
  Json exit = channel->wait_for_exit();
  // A shell ended by a signal has no exit status of its own; the message carries 1 and names the
  // signal. The expected text comes from strsignal because the wording belongs to the C library.
  EXPECT_EQ(exit["exit_code"], 1);
  EXPECT_EQ(exit["signal"], ::strsignal(SIGKILL));
}

TEST_F(TerminalSession, InputArrivesByteForByteUpToTheLimit) {
  // Raw mode stops the terminal from acting on control bytes such as 3 (interrupt) or 4 (end of
  // input) and from rewriting line ends. The first head sends 256 bytes back unchanged; the second
  // feeds 65536 bytes to wc, which prints their count.
  use_shell_script("raw-echo", "stty raw -echo\necho ready\nhead -c 256\nhead -c 65536 | wc -c\n");
  auto channel = RecordingChannel::make();
  auto info = open(*channel, first_);
  ASSERT_TRUE(info) << info.error();
  // Input sent before stty has run would still be interpreted by the terminal, so the test waits
  // for the script's word first.
  channel->wait_for_output("ready");
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  ASSERT_TRUE(type(info->session_id, every_byte));
  channel->wait_for_output(every_byte);
  ASSERT_TRUE(type(info->session_id, std::string(terminal::kMaxInputBytes, 'a')));
  // head passes on at most 65536 bytes and waits while fewer have come, so this count appears once
  // the whole maximum-size write has arrived.
  channel->wait_for_output("65536");
  EXPECT_EQ(channel->wait_for_exit()["exit_code"], 0);
}

// A write waiting for a shell that never reads it ends when the shell ends on its own: the terminal
// refuses it (or the session's end closes its input), where a blocking write stayed blocked for good.
TEST_F(TerminalSessionWrites, AWriteWaitingWhenTheShellEndsFailsInsteadOfHanging) {
  const fs::path go = dir_ / "go";
  // The script never reads its input; it loops until the file go appears, which lets the test
  // choose when the shell ends.
  use_shell_script("busy", "echo ready\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n");
  auto channel = RecordingChannel::make();
  auto info = open(*channel, first_);
  ASSERT_TRUE(info);
  channel->wait_for_output("ready");

  // On a thread of its own, joined however the test ends: should the write never return, closing
  // the session first ends it (and then only the test has failed, without hanging).
  auto answer = std::make_shared<std::promise<Status>>();
  auto answered = answer->get_future();
  // The thread holds its own references to the manager and the promise, so neither is freed while
  // the write is still running.
  struct Writer {
    std::function<void()> close_session;
    std::thread thread;
    // The close has to come before the join: a write that is still blocked would otherwise keep
    // join waiting without end.
    ~Writer() {
      if (close_session) close_session();
      thread.join();
    }
  } writer{[manager = manager(), id = info->session_id] { (void)manager->request_close(id); },
           std::thread([manager = manager(), id = info->session_id, answer] {
             // 60,000 bytes stay below the 65536-byte input limit, so the size check is not what
             // ends this write. It blocks because nobody empties the terminal's input.
             answer->set_value(terminal::write_terminal_session(manager, id, std::string(60'000, '\n')));
           })};
  // The write must still be blocked at this point, or the rest of the test would show nothing
  // about a waiting write.
  ASSERT_EQ(answered.wait_for(200ms), std::future_status::timeout) << "the shell took the input";
  // The temporary stream creates the file and closes it at the end of the statement; the shell
  // then leaves its loop.
  std::ofstream(go.string()).put('\n');
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready) << "the write still waits";
  const Status written = answered.get();
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error() == terminal::kInputClosedMessage ||
              written.error() == "Failed to write terminal input: Input/output error (os error 5)")
      << written.error();
  // Code 0 shows that the shell ended on its own and was not hung up by the writer's
  // close_session.
  EXPECT_EQ(channel->wait_for_exit()["exit_code"], 0);
}

TEST(TerminalInput, DecodingRefusesWhatIsNotPaddedBase64OrTooLong) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The first two rows sit on either side of the limit. "YQ" lacks the "==" that padding asks for,
  // and in "YW*j" the refused symbol is the asterisk, character code 42, at zero-based offset 2.
  // Empty text is valid input.
  const Case cases[] = {
      {common::base64::encode(std::string(terminal::kMaxInputBytes, 'x')), ""},
      {common::base64::encode(std::string(terminal::kMaxInputBytes + 1, 'x')),
       "Terminal input exceeds the 65536-byte command limit."},
      {"abc", "Invalid terminal input encoding: Invalid padding"},
      {"YQ", "Invalid terminal input encoding: Invalid padding"},
      {"YW*j", "Invalid terminal input encoding: Invalid symbol 42, offset 2."},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto decoded = terminal::decode_terminal_input(c.text);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on an accepted input.
      EXPECT_TRUE(decoded) << c.text.substr(0, 10) << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded) << c.text.substr(0, 10);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

TEST_F(TerminalSession, SizesAreClampedToTwoToFiveHundred) {
  auto channel = RecordingChannel::make();
  auto info = open(*channel, first_, 0, 0);
  ASSERT_TRUE(info);
  struct Case {
    uint16_t cols, rows;
    std::string size;  // as stty prints it: rows, then columns
  };
  // Columns and rows are clamped separately: 600 by 1 becomes 500 by 2, which stty prints as "2
  // 500". 120 by 40 is within range and passes unchanged.
  const Case cases[] = {{0, 0, "2 2"}, {600, 1, "2 500"}, {1000, 1000, "500 500"}, {120, 40, "40 120"}};
  int mark = 0;
  for (const auto& c : cases) {
    // The first case skips the resize and so checks the size given at creation; the later ones
    // check resizing.
    if (mark++ > 0) {
      ASSERT_TRUE(terminal::resize_terminal_session(manager(), info->session_id, c.cols, c.rows));
    }
    // The marker is computed by the shell, so the echoed command line never matches it.
    ASSERT_TRUE(type(info->session_id, "stty size; echo mark$((" + std::to_string(mark) + "))\n"));
    // Size and marker are matched as one string, so a size printed for an earlier case cannot
    // satisfy a later one.
    channel->wait_for_output(c.size + "\r\nmark" + std::to_string(mark) + "\r\n");
  }
  ASSERT_TRUE(manager()->request_close(info->session_id));
  channel->wait_for_exit();
}

TEST_F(TerminalSession, UnacknowledgedOutputPausesTheShellUntilThePageCatchesUp) {
  const fs::path done = dir_ / "done";
  // touch runs after head has written all its bytes, so the file done tells whether the shell got
  // past its output.
  use_shell_script("flood", "head -c 1000000 /dev/zero\ntouch '" + done.string() + "'\n");
  auto channel = RecordingChannel::make(/*auto_acknowledge=*/false);
  auto info = open(*channel, first_);
  ASSERT_TRUE(info) << info.error();

  // Nothing acknowledged: the window fills and the shell waits on its full terminal.
  const uint64_t limit = terminal::OutputWindow::kMaxUnacknowledgedBytes;
  // With less than 16384 bytes of room left, a full chunk no longer fits. received_bytes() takes
  // no lock itself and is meant for use inside wait_until.
  ASSERT_TRUE(channel->wait_until([&](const RecordingChannel& c) { return c.received_bytes() > limit - 16384; }));
  // The pause gives a reader that ignored the window time to send more than the limit.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(channel->output().size(), limit);
  EXPECT_FALSE(fs::exists(done));
  // A limit of 0ms tests the condition once, under the lock that exited() needs.
  EXPECT_FALSE(channel->wait_until([](const RecordingChannel& c) { return c.exited(); }, 0ms));

  // Late acknowledgements let it run to its end; the exit message comes after the last output.
  while (!channel->wait_until([](const RecordingChannel& c) { return c.exited(); }, 20ms))
    channel->acknowledge_all();
  EXPECT_EQ(channel->output(), std::string(1000000, '\0'));
  EXPECT_TRUE(fs::exists(done));
  expect_ordered_stream(*channel);
}

TEST_F(TerminalSession, CloseHangsUpAndKillsAShellThatIgnoresIt) {
  auto plain = RecordingChannel::make();
  auto hung_up = open(*plain, first_);
  ASSERT_TRUE(hung_up);
  ASSERT_TRUE(manager()->request_close(hung_up->session_id));
  // A shell that does not handle the hang-up dies of it, so no kill is needed.
  EXPECT_EQ(plain->wait_for_exit()["signal"], ::strsignal(SIGHUP));

  use_shell_script("stubborn", "trap '' HUP\necho ready\nwhile :; do sleep 1; done\n");
  auto channel = RecordingChannel::make();
  auto info = open(*channel, first_);
  ASSERT_TRUE(info);
  // The trap must be in place before the close, or the hang-up itself would end the shell.
  channel->wait_for_output("ready");
  // The clock is read before the request, so the measured time includes the whole delay before the
  // kill.
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager()->request_close(info->session_id));
  ASSERT_TRUE(manager()->request_close(info->session_id));  // a second close changes nothing
  Json exit = channel->wait_for_exit();
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, terminal::kCloseKillDelay - 50ms);
  EXPECT_EQ(exit["exit_code"], 1);
  EXPECT_EQ(exit["signal"], ::strsignal(SIGKILL));
  EXPECT_EQ(exit["worktree_disposition"], "removed");
  // The shell's process id also names its process group, so the sleep it started must be gone too.
  EXPECT_TRUE(test_support::group_gone_within(static_cast<pid_t>(*info->process_id)));
  EXPECT_EQ(manager()->request_close("nope").error(), "Terminal session is no longer active: nope");
}

TEST_F(TerminalSession, ClosingASessionWhoseShellIsAlreadyGoneReleasesIt) {
  // The output overflows the window by less than the terminal buffers, so the shell ends while the
  // reader still waits for acknowledgements that never come.
  use_shell_script("short-flood", "head -c 264192 /dev/zero\n");
  auto channel = RecordingChannel::make(/*auto_acknowledge=*/false);
  auto info = open(*channel, first_);
  ASSERT_TRUE(info);
  const auto pid = static_cast<pid_t>(*info->process_id);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Signal 0 only tests whether the process exists. An ended process that nobody has waited for
  // still counts as existing, so a failure here means that the shell has been reaped.
  ASSERT_NE(::kill(pid, 0), 0) << "the shell did not end";
  EXPECT_FALSE(channel->exited());

  // Neither the group nor the shell is left to signal: the close still ends the session.
  ASSERT_TRUE(manager()->request_close(info->session_id));
  Json exit = channel->wait_for_exit();
  // The shell's own status survives the close: 0, not a signal.
  EXPECT_EQ(exit["exit_code"], 0);
  EXPECT_EQ(exit["worktree_disposition"], "removed");
  EXPECT_TRUE(manager()->session_ids().empty());
}

TEST_F(TerminalSession, AFailedSendClosesTheSession) {
  auto channel = RecordingChannel::make();
  // Delivery is broken before the session opens, so its first message already fails.
  channel->break_delivery();
  auto info = open(*channel, first_);
  ASSERT_TRUE(info);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The broken channel drops messages before recording them, so there is no exit message to wait
  // for; the test watches the directory instead.
  while (fs::exists(info->worktree_path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(info->worktree_path));
  EXPECT_TRUE(manager()->session_ids().empty());
}

TEST_F(TerminalSession, AShellThatCannotStartFailsTheCreationAndCleansItsWorktree) {
  const auto shell = use_shell_script("broken", "");
  // Rewriting the file keeps its path and mode. The script exists but its interpreter does not,
  // which makes starting it fail with "No such file or directory".
  std::ofstream(shell) << "#!/nonexistent/interpreter\n";
  auto channel = RecordingChannel::make();
  auto info = open(*channel, first_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "Failed to start the terminal shell: No such file or directory (os error 2)");
  EXPECT_TRUE(manager()->workspaces().empty());
  EXPECT_TRUE(manager()->session_ids().empty());
  EXPECT_TRUE(channel->messages().empty());
  // Git's own list is checked as well, since deleting the directory alone would leave its
  // registration behind.
  EXPECT_EQ(repo_.git({"worktree", "list"}).find("terminals"), std::string::npos);
}

TEST_F(TerminalSession, DestroyingTheStateClosesEverySessionAndWaitsAtMostThreeSeconds) {
  auto a = RecordingChannel::make(), b = RecordingChannel::make();
  auto one = open(*a, first_);
  auto two = open(*b, second_);
  ASSERT_TRUE(one && two);
  {
    // While the repository is locked the clean-ups cannot finish.
    auto repo_mutex = git_workspace::repo_git_lock(fs::canonical(repo_.path()));
    // The lock is looked up by the canonical path, the form in which sessions report their
    // repository.
    ASSERT_TRUE(repo_mutex);
    auto held = (*repo_mutex)->lock();
    ASSERT_TRUE(held);
    const auto started = std::chrono::steady_clock::now();
    // Destroying the state hangs up both shells and then waits for clean-ups that the held lock
    // blocks, so it returns when the shutdown wait runs out.
    state_.reset();
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, terminal::kShutdownWait - 100ms);
    EXPECT_LT(waited, 30s);
  }
  // The lock was released at the end of the block above; without that the clean-ups could not
  // finish. They run on after the state is gone and still deliver their exit messages.
  EXPECT_EQ(a->wait_for_exit()["signal"], ::strsignal(SIGHUP));
  EXPECT_EQ(b->wait_for_exit()["worktree_disposition"], "removed");
  EXPECT_FALSE(fs::exists(one->worktree_path));
}

}  // namespace
