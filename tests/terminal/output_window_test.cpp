// The output window's accounting (admission within the limit, cumulative acknowledgement, close)
// and the channel messages' JSON text.
#include "terminal/output_window.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <future>

#include "common/base64.h"
#include "support/eventually.h"
#include "terminal/terminal_records.h"

namespace {

using namespace std::chrono_literals;
using terminal::OutputWindow;

std::shared_ptr<OutputWindow> make_window() {
  auto window = OutputWindow::create();
  EXPECT_TRUE(window);
  return *window;
}

// Whether admit(bytes), made on a thread of its own, returns within limit (it otherwise waits for an
// acknowledgement). An admission expected at once is given all the time a busy machine may take to
// run that thread; one expected to wait, a short while to show it does.
bool admitted_within(OutputWindow& window, uint64_t bytes, std::chrono::milliseconds limit) {
  auto admitted = std::async(std::launch::async, [&] { return window.admit(bytes); });
  if (admitted.wait_for(limit) == std::future_status::ready) return true;
  window.close();  // ends the wait
  admitted.get();
  return false;
}

TEST(OutputWindow, AdmitsWithinTheLimitAndReleasesCumulatively) {
  auto window = make_window();
  for (uint64_t expected = 1; expected <= 8; ++expected) EXPECT_EQ(window->admit(1000), expected);
  EXPECT_EQ(window->outstanding(), std::make_pair(uint64_t{8000}, size_t{8}));
  window->acknowledge(5);
  EXPECT_EQ(window->outstanding(), std::make_pair(uint64_t{3000}, size_t{3}));
  window->acknowledge(3);  // old: nothing changes
  EXPECT_EQ(window->outstanding(), std::make_pair(uint64_t{3000}, size_t{3}));
  window->acknowledge(100);  // beyond the last sent: everything
  EXPECT_EQ(window->outstanding(), std::make_pair(uint64_t{0}, size_t{0}));
  EXPECT_EQ(window->admit(1), 9u);

  // A chunk that fits exactly is admitted at once; once 250,000 bytes wait, a full chunk waits.
  auto full = make_window();
  ASSERT_TRUE(full->admit(OutputWindow::kMaxUnacknowledgedBytes - 16'384));
  EXPECT_TRUE(admitted_within(*full, 16'384, test_support::kPatience));
  auto busy = make_window();
  ASSERT_TRUE(busy->admit(250'000));
  EXPECT_FALSE(admitted_within(*busy, 16'384, 200ms));
  // With nothing outstanding any chunk goes, whatever its size.
  EXPECT_TRUE(admitted_within(*make_window(), OutputWindow::kMaxUnacknowledgedBytes + 1, test_support::kPatience));
}

TEST(OutputWindow, AcknowledgementWakesAWaitingReaderAndCloseEndsIt) {
  auto window = make_window();
  ASSERT_TRUE(window->admit(250'000));
  auto waiting = std::async(std::launch::async, [&] { return window->admit(16'384); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  window->acknowledge(1);
  EXPECT_EQ(waiting.get(), 2u);

  window->acknowledge(2);
  ASSERT_TRUE(window->admit(250'000));
  auto stopped = std::async(std::launch::async, [&] { return window->admit(16'384); });
  pollfd wake{window->wake_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&wake, 1, 0), 0);
  window->close();
  window->close();
  EXPECT_EQ(stopped.get(), std::nullopt);
  EXPECT_EQ(::poll(&wake, 1, 0), 1);  // a reader blocked on the terminal wakes too
  EXPECT_EQ(window->admit(1), std::nullopt);
  EXPECT_TRUE(window->is_closed());
}

TEST(TerminalRecords, MessagesAreWrittenWithTheirKeysInOrder) {
  for (size_t length : {1u, 2u, 3u, 4u, 16'384u}) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7);
    terminal::TerminalEvent event = terminal::TerminalOutputEvent{42, common::base64::encode(bytes),
                                                                  static_cast<uint32_t>(length)};
    EXPECT_EQ(terminal::output_event_text(42, bytes), common::to_compact(terminal::to_json(event))) << length;
  }
  EXPECT_EQ(terminal::output_event_text(1, "hi"), R"({"type":"output","sequence":1,"data_base64":"aGk=","byte_length":2})");
  terminal::TerminalEvent exit = terminal::TerminalExitEvent{std::nullopt, "wait failed: x", "retainedError", "m"};
  EXPECT_EQ(common::to_compact(terminal::to_json(exit)),
            R"({"type":"exit","exit_code":null,"signal":"wait failed: x","worktree_disposition":"retainedError","cleanup_message":"m"})");
  terminal::TerminalSessionInfo info{"id", "/r", "c", "/w", std::nullopt, true};
  EXPECT_EQ(common::to_compact(terminal::to_json(info)),
            R"({"sessionId":"id","repoPath":"/r","commitSha":"c","worktreePath":"/w","processId":null,"reusedWorktree":true})");
}

}  // namespace
