#include "process/streaming_child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/owned_threads.h"
#include "process/child_groups.h"
#include "process/child_pump.h"
#include "process/held_output.h"
#include "process/stop_gate.h"
#include "support/eventually.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using process_stream::StreamOptions;

// A real executor with two threads, so the tests see that handlers never overlap and keep order
// even when the executor could run them in parallel. Its destructor runs what is still queued, then
// joins its threads.
class Executor {
 public:
  Executor() {
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  ~Executor() {
    guard_.reset();
    for (auto& thread : threads_) thread.join();
  }
  process_stream::Post post() { return process_stream::post_on(io_.get_executor()); }
  // Posts a task and, called from outside the executor (by the watcher), waits until it has run:
  // the watcher goes on only once the handlers it posted have returned, so on_exit has run before
  // the output held past the exit is handed over.
  process_stream::Post post_and_wait() {
    return [this](std::function<void()> task) {
      if (io_.get_executor().running_in_this_thread()) {
        boost::asio::post(io_, std::move(task));
        return;
      }
      auto ran = std::make_shared<std::promise<void>>();
      auto future = ran->get_future();
      boost::asio::post(io_, [task = std::move(task), ran] {
        task();
        ran->set_value();
      });
      future.wait();
    };
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::thread threads_[2];
};

// What only the fixture can make: the recorders that handlers deliver to take one, so a recorder
// is never a local of a test, which would die before the executor that still delivers to it.
class MadeByFixture {
  friend class StreamingChild;
  MadeByFixture() = default;
};

// Everything the handlers saw, and whether they ever overlapped or came after the exit.
struct Seen {
  explicit Seen(MadeByFixture) {}

  std::mutex mutex;
  std::vector<std::string> out, err;
  std::optional<Result<process_stream::StreamExit>> exit;
  // Each on_output_after_exit_dropped call: the bytes dropped, and how many standard output lines had
  // been handled then.
  std::vector<std::pair<size_t, size_t>> dropped;
  std::atomic<int> inside{0};
  bool overlapped = false;
  bool after_exit = false;
  std::promise<void> exited;

  process_stream::StreamHandlers handlers() {
    auto line = [this](std::vector<std::string> Seen::*into) {
      return [this, into](std::string text) {
        enter();
        std::lock_guard lock(mutex);
        if (exit) after_exit = true;
        (this->*into).push_back(std::move(text));
        --inside;
      };
    };
    return {line(&Seen::out), line(&Seen::err), [this](Result<process_stream::StreamExit> ended) {
              enter();
              {
                std::lock_guard lock(mutex);
                exit = std::move(ended);
              }
              --inside;
              exited.set_value();
            },
            {},
            [this](size_t bytes) {
              enter();
              {
                std::lock_guard lock(mutex);
                dropped.emplace_back(bytes, out.size());
              }
              --inside;
            }};
  }
  void enter() {
    if (++inside > 1) overlapped = true;
    std::this_thread::yield();
  }
  const process_stream::StreamExit& wait_exit() {
    if (exited.get_future().wait_for(test_support::kPatience) != std::future_status::ready)
      ADD_FAILURE() << "no exit delivered";
    EXPECT_TRUE(exit && exit->has_value()) << (exit ? exit->error() : "");
    return exit->value();
  }
};

// Streaming children whose handlers run on a real two-thread executor. The fixture owns the
// executor and every recorder the handlers deliver to, the recorders declared first: the executor
// runs what is queued and stops before any recorder goes, whatever a test declares and in whatever
// order. A recorder is any type built from MadeByFixture with a handlers() member.
class StreamingChild : public testing::Test {
 protected:
  using Child = std::unique_ptr<process_stream::StreamingChild>;

  // Lets go of every recorder that holds its handlers back (a test that failed before it did so
  // itself), so that the executor can run what is queued and stop.
  ~StreamingChild() override {
    for (const auto& release : releases_) release();
  }

  // A new recorder, alive until the executor has stopped. One with a release() member is released
  // at the end of the test.
  template <class Recorder = Seen>
  Recorder& recorder() {
    auto made = std::make_shared<Recorder>(MadeByFixture());
    Recorder& kept = *made;
    recorders_.push_back(std::move(made));
    if constexpr (requires { kept.release(); }) releases_.push_back([&kept] { kept.release(); });
    return kept;
  }
  // Starts command with recorder's handlers; the error when it could not start.
  template <class Recorder>
  Result<Child> try_start(Recorder& recorder, child_process::Command command, StreamOptions options = {}) {
    return process_stream::StreamingChild::start(std::move(command), "Probe", std::move(options), executor_.post(),
                                                 recorder.handlers());
  }
  template <class Recorder>
  Child start(Recorder& recorder, child_process::Command command, StreamOptions options = {}) {
    auto child = try_start(recorder, std::move(command), std::move(options));
    EXPECT_TRUE(child.has_value()) << child.error();
    return child ? std::move(*child) : nullptr;
  }

 private:
  std::vector<std::shared_ptr<void>> recorders_;
  std::vector<std::function<void()>> releases_;
  Executor executor_;  // last: stopped first
};

child_process::Command shell(const std::string& script) {
  child_process::Command command("/bin/sh");
  command.args({"-c", script});
  return command;
}

// A child that reads nothing until the file exists, then counts the bytes of its standard input.
child_process::Command counts_input_after(const std::filesystem::path& go) {
  return shell("while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; wc -c");
}

// Options that read output held past a short linger on to its end.
StreamOptions reading_held_output() {
  StreamOptions options;
  options.output_linger = 200ms;
  options.read_held_output_to_end = true;
  return options;
}

// A thousand lines a stream give thousands of handler calls on two executor threads: enough for
// an overlap or a reordering to show. Each call waits its turn for a processor, so on a busy
// machine the test's time grows with the count many times over.
TEST_F(StreamingChild, ManyLinesOfBothStreamsArriveInOrderThenTheExit) {
  Seen& seen = recorder();
  auto child = start(seen,
                     shell("i=0; while [ $i -lt 1000 ]; do echo \"out $i\"; echo \"err $i\" >&2; i=$((i+1)); done;"
                           " printf 'no newline'; exit 3"));
  const auto& ended = seen.wait_exit();
  EXPECT_EQ(ended.status.code(), 3);
  EXPECT_FALSE(ended.stopped);
  EXPECT_FALSE(ended.pipes_held);
  ASSERT_EQ(seen.out.size(), 1001u);
  ASSERT_EQ(seen.err.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(seen.out[i], "out " + std::to_string(i));
    ASSERT_EQ(seen.err[i], "err " + std::to_string(i));
  }
  EXPECT_EQ(seen.out.back(), "no newline");
  EXPECT_FALSE(seen.overlapped);
  EXPECT_FALSE(seen.after_exit);
  EXPECT_EQ(child->wait().value().status.code(), 3);
}

// Standard output taken in bursts, the first burst's handler held until the test lets it go.
struct Bursts {
  explicit Bursts(MadeByFixture) {}

  std::mutex mutex;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> err;
  std::promise<void> exited;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> released{false};

  void release() {
    if (!released.exchange(true)) gate.set_value();
  }
  process_stream::StreamHandlers handlers() {
    process_stream::StreamHandlers handlers;
    handlers.on_stdout_lines = [this](std::vector<std::string> lines) {
      {
        std::lock_guard lock(mutex);
        batches.push_back(std::move(lines));
        if (batches.size() > 1) return;
      }
      open.wait();
    };
    handlers.on_stderr_line = [this](std::string line) {
      std::lock_guard lock(mutex);
      err.push_back(std::move(line));
    };
    handlers.on_exit = [this](Result<process_stream::StreamExit>) { exited.set_value(); };
    return handlers;
  }
};

// A burst handler gets every standard output line once, in order, in batches of at most the
// limit; lines that waited while it was busy come together.
TEST_F(StreamingChild, ABurstHandlerTakesTheLinesThatWaitedTogether) {
  Bursts& bursts = recorder<Bursts>();
  auto child = start(bursts, shell("i=0; while [ $i -lt 1000 ]; do echo \"out $i\"; i=$((i+1)); done;"
                                   " echo problem >&2"));
  ASSERT_TRUE(child);
  // The first batch's handler is busy until the child has ended: everything after it is waiting by then.
  ASSERT_TRUE(test_support::eventually([&] { return child->has_ended(); }));
  bursts.release();
  ASSERT_EQ(bursts.exited.get_future().wait_for(test_support::kPatience), std::future_status::ready);

  std::lock_guard lock(bursts.mutex);
  std::vector<std::string> out;
  size_t largest = 0;
  for (const auto& batch : bursts.batches) {
    EXPECT_FALSE(batch.empty());
    EXPECT_LE(batch.size(), process_stream::kMaxLinesPerBatch);
    largest = std::max(largest, batch.size());
    out.insert(out.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(out.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(out[i], "out " + std::to_string(i));
  EXPECT_EQ(largest, process_stream::kMaxLinesPerBatch);
  EXPECT_EQ(bursts.err, std::vector<std::string>{"problem"});
}

TEST_F(StreamingChild, LongLinesAreBoundedByTheCallersPolicyAndDecodedLossily) {
  for (auto policy : {process_stream::OverlongLine::keep_head_and_tail, process_stream::OverlongLine::cut}) {
    Seen& seen = recorder();
    StreamOptions options;
    options.lines = {65536, policy, "[...]"};
    // A 3 MB line (head "H", tail "T"), then a short line holding an invalid byte.
    auto child = start(seen,
                       shell("printf H; head -c 3000000 /dev/zero | tr '\\0' x; printf 'T\\n'; printf 'ok\\377\\n'"),
                       options);
    seen.wait_exit();
    ASSERT_EQ(seen.out.size(), 2u);
    const std::string& line = seen.out[0];
    EXPECT_LE(line.size(), 65536u);
    EXPECT_TRUE(line.starts_with("Hxxx"));
    if (policy == process_stream::OverlongLine::cut) {
      EXPECT_TRUE(line.ends_with("xxx[...]"));
    } else {
      EXPECT_NE(line.find("xxx[...]xxx"), std::string::npos);
      EXPECT_TRUE(line.ends_with("xxxT"));
    }
    EXPECT_EQ(seen.out[1], "ok\xEF\xBF\xBD");
  }
}

TEST_F(StreamingChild, StandardInputRoundTrip) {
  Seen& seen = recorder();
  auto child = start(seen, shell("while read -r line; do echo \"got $line\"; done; echo bye"));
  ASSERT_TRUE(child->write_stdin("hello\n"));
  ASSERT_TRUE(child->write_stdin(std::string(200000, 'z') + "\nworld\n"));  // more than a pipe holds
  child->close_stdin();
  EXPECT_EQ(child->write_stdin("late\n").error(), "Probe stdin is closed");
  const auto& ended = seen.wait_exit();
  EXPECT_TRUE(ended.status.success());
  ASSERT_EQ(seen.out.size(), 4u);
  EXPECT_EQ(seen.out[0], "got hello");
  EXPECT_EQ(seen.out[1].size(), 200004u);
  EXPECT_EQ(seen.out[2], "got world");
  EXPECT_EQ(seen.out[3], "bye");
}

TEST_F(StreamingChild, WritesToAChildThatStoppedReadingFailWithoutHarm) {
  Seen& seen = recorder();
  auto child = start(seen, shell("exec 0<&-; echo closed; sleep 30"));
  ASSERT_TRUE(test_support::eventually([&] {  // until the child's own close shows
    std::lock_guard lock(seen.mutex);
    return !seen.out.empty();
  }));
  Status written;
  for (int i = 0; i < 100 && written; ++i) {
    written = child->write_stdin("ping\n");
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Failed to write to Probe stdin: Broken pipe (os error 32)");
  EXPECT_TRUE(child->stop().value().stopped);
}

// Past the 16 MiB that may wait for a child's pipe a plain write is refused, while a write that
// waits for room goes once the child reads, however long it is; it fails instead of waiting for
// good once the child is gone.
TEST_F(StreamingChild, AWriteThatWaitsForRoomGoesWholeOrEndsWithTheChild) {
  test_support::TempDir dir;
  Seen& seen = recorder();
  auto child = start(seen, counts_input_after(dir / "go"));
  const std::string queue_full(child_pump::Control::kMaxPendingStdin, 'q');
  const std::string longer(20u << 20, 'l');
  ASSERT_TRUE(child->write_stdin(queue_full));
  EXPECT_EQ(child->write_stdin(longer).error(), "Probe stdin buffer is full");
  auto waited = std::async(std::launch::async, [&] { return child->write_stdin_when_room(longer); });
  std::ofstream(dir / "go").close();
  EXPECT_TRUE(waited.get());
  child->close_stdin();
  EXPECT_TRUE(seen.wait_exit().status.success());
  EXPECT_EQ(seen.out, std::vector<std::string>{std::to_string(queue_full.size() + longer.size())});

  Seen& idle_seen = recorder();
  auto idle = start(idle_seen, shell("exec sleep 600"));
  ASSERT_TRUE(idle->write_stdin(queue_full));
  auto refused = std::async(std::launch::async, [&] { return idle->write_stdin_when_room(longer); });
  EXPECT_TRUE(idle->stop().value().stopped);
  EXPECT_FALSE(refused.get());
}

// Counts the bytes of standard output lines, each handler held until the test lets them go. The
// line equal to hold_at (when set) holds the handlers again, once counted, until the next release.
struct HeldBack {
  explicit HeldBack(MadeByFixture) {}

  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::string hold_at;
  std::atomic<size_t> bytes{0};
  std::promise<Result<process_stream::StreamExit>> exited;
  // Written by the handlers, which never overlap; read once they are done.
  std::vector<std::string> lines;
  size_t lines_before_exit = 0;
  std::vector<size_t> dropped;  // each on_output_after_exit_dropped call

  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  process_stream::StreamHandlers handlers() {
    process_stream::StreamHandlers handlers;
    handlers.on_stdout_line = [this](std::string line) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return open; });
      bytes += line.size();
      if (!hold_at.empty() && line == hold_at) open = false;
      lines.push_back(std::move(line));
    };
    handlers.on_exit = [this](Result<process_stream::StreamExit> ended) {
      {
        std::lock_guard lock(mutex);
        lines_before_exit = lines.size();
      }
      exited.set_value(std::move(ended));
    };
    handlers.on_output_after_exit_dropped = [this](size_t bytes) {
      std::lock_guard lock(mutex);
      dropped.push_back(bytes);
    };
    return handlers;
  }
};

// A line answered for that the child has not begun to take is withdrawn at its time-out, and the
// room it frees goes to a writer waiting for room; such a line that finds no room waits for it
// within its bound, then times out. Whichever of the two writers comes first, only that line is
// missing from what the child reads.
TEST_F(StreamingChild, AWithdrawnWriteWakesAWriterWaitingForRoom) {
  test_support::TempDir dir;
  Seen& seen = recorder();
  auto child = start(seen, counts_input_after(dir / "go"));
  const std::string ahead(10u << 20, 'a'), waiting(3u << 20, 'w');
  std::string timed(5u << 20, 't');
  timed.back() = '\n';
  ASSERT_TRUE(child->write_stdin(ahead));  // begun, and unfinished while the child does not read
  // The timed write mostly comes first (it is queued at once when its thread runs), so the other
  // waits for the room it holds.
  std::promise<void> timed_running;
  auto timed_out = std::async(std::launch::async, [&] {
    timed_running.set_value();
    return child->write_line_within(std::move(timed), 2s);
  });
  timed_running.get_future().wait();
  auto room = std::async(std::launch::async, [&] { return child->write_stdin_when_room(waiting); });
  const child_pump::LineWritten timed_result = timed_out.get();
  const bool woken = room.wait_for(test_support::kPatience) == std::future_status::ready;
  std::ofstream(dir / "go").close();
  EXPECT_TRUE(woken) << "the writer waiting for room slept on after the room was freed";
  EXPECT_TRUE(room.get());
  ASSERT_FALSE(timed_result);
  EXPECT_EQ(timed_result.error().text, "Timed out writing to Probe stdin");
  child->close_stdin();
  EXPECT_TRUE(seen.wait_exit().status.success());
  EXPECT_EQ(seen.out, std::vector<std::string>{std::to_string(ahead.size() + waiting.size())});
}

// A child writing faster than its handlers take the lines blocks on its pipe: no more than the bound
// waits in the application. Every line still arrives, in order, once the handlers catch up, also
// when the child has exited while reading was held: the linger does not end before what the child
// wrote has been read, however long the handlers keep the queue full.
TEST_F(StreamingChild, AChildWritingFasterThanItsHandlersWaitsOnItsPipe) {
  test_support::TempDir dir;
  const auto half = dir / "half", done = dir / "done";
  HeldBack& held = recorder<HeldBack>();
  held.hold_at = "tail";
  StreamOptions options;
  options.max_queued_output_bytes = 1 << 20;
  options.output_linger = 3s;
  const auto lines_of = [](size_t bytes, char letter) {
    return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' " + letter + " | fold -w 999";
  };
  // After the marker line: more than the queue's bound, the rest small enough for the pipe, so the
  // child ends while the handlers, held again at the marker, keep the queue full.
  constexpr size_t kFirst = 16777216, kTail = (1 << 20) + (16 << 10);
  auto child = start(held,
                     shell(lines_of(kFirst, 'x') + "; touch '" + half.string() + "'; echo; echo tail; " +
                           lines_of(kTail, 'y') + "; touch '" + done.string() + "'"),
                     options);
  ASSERT_TRUE(child);

  // Unbounded, the first 16 MiB would be read in a moment while the handlers wait.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (!std::filesystem::exists(half) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(half)) << "the child wrote on while its output waited unread";

  held.release();
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(done); }, 240s));
  // Twice the linger, held: a linger that ran while reading was held would give up the pipes now.
  std::this_thread::sleep_for(2 * options.output_linger);
  held.release();
  auto future = held.exited.get_future();
  ASSERT_EQ(future.wait_for(120s), std::future_status::ready);
  auto ended = future.get();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_TRUE(ended->status.success());
  EXPECT_FALSE(ended->pipes_held);
  EXPECT_EQ(held.bytes.load(), kFirst + std::string_view("tail").size() + kTail);
}

// The leader exits with its last lines still in its pipe while its handlers hold reading, and the
// linger passes before they let go: what it wrote before its exit is read all the same, before
// on_exit, and nothing is given up. Reading holds after its first read (the queue's bound is a
// byte), which takes at least the writer's first 4 KiB block and at most 64 KiB: 68,000 bytes of
// lines are more than that read and less than it and a pipe, so the leader always exits, with some
// of them unread.
TEST_F(StreamingChild, TheLeadersLastLinesAreReadThoughTheLingerPassesWhileReadingIsHeld) {
  HeldBack& held = recorder<HeldBack>();
  StreamOptions options;
  options.max_queued_output_bytes = 1;
  options.output_linger = 50ms;
  constexpr size_t kText = 680 * 99;  // 680 lines of 99 bytes and their line feeds
  auto child = start(held, shell("head -c " + std::to_string(kText) + " /dev/zero | tr '\\0' x | fold -w 99"), options);
  ASSERT_TRUE(child);
  // Reaped once its exit is seen, which starts the linger.
  const std::string leader = "/proc/" + std::to_string(child->pid());
  ASSERT_TRUE(test_support::eventually([&] { return !std::filesystem::exists(leader); }));
  std::this_thread::sleep_for(4 * options.output_linger);
  EXPECT_FALSE(child->has_ended());
  held.release();
  auto exited = held.exited.get_future();
  ASSERT_EQ(exited.wait_for(test_support::kPatience), std::future_status::ready);
  auto ended = exited.get();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_FALSE(ended->pipes_held);
  EXPECT_EQ(held.bytes.load(), kText);
  std::lock_guard lock(held.mutex);
  EXPECT_EQ(held.lines_before_exit, held.lines.size());
}

// A shell command that waits until the shell running the script ($$) has exited (it may stay
// unreaped while its output is read: a zombie).
const std::string kAfterTheLeadersExit =
    "while [ -e /proc/$$ ] && ! grep -q '^State:.*Z' /proc/$$/status 2>/dev/null; do sleep 0.01; done; ";

// The leader writes lines until reading is held (its handlers wait), exits, and at once a
// descendant writes 4 MB of 100-byte lines: the budget counts from the exit, not from on_exit,
// so of those lines no more than the budget is delivered and the rest is read and dropped while
// the linger runs. The leader's own lines left in its pipe at its exit all come, before on_exit,
// whatever the budget.
TEST_F(StreamingChild, OutputReadAfterTheLeadersExitIsBoundedFromThatExit) {
  test_support::TempDir dir;
  HeldBack& held = recorder<HeldBack>();
  StreamOptions options = reading_held_output();
  options.max_queued_output_bytes = 16 << 10;
  options.output_after_exit_budget = 1000;
  constexpr size_t kOwn = 600, kLate = 4'000'000;
  const std::string late = "late" + std::string(95, '.');
  auto command = shell("(" + kAfterTheLeadersExit + "yes \"$LATE\" | head -c " + std::to_string(kLate) +
                       "; touch \"$DONE\") & i=0; while [ $i -lt " + std::to_string(kOwn) +
                       " ]; do printf 'own%096d\\n' $i; i=$((i+1)); done");
  command.env("LATE", late).env("DONE", (dir / "done").string());
  auto child = start(held, std::move(command), options);
  ASSERT_TRUE(child);
  // Exited while nothing is read: its last lines wait in its pipe.
  ASSERT_TRUE(test_support::eventually([&] {
    std::ifstream status("/proc/" + std::to_string(child->pid()) + "/status");
    std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    return text.find("State:\tZ") != std::string::npos;
  }));
  held.release();
  auto exited = held.exited.get_future();
  ASSERT_EQ(exited.wait_for(test_support::kPatience), std::future_status::ready);
  ASSERT_TRUE(exited.get().has_value());
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(dir / "done"); }));
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(held.mutex);
    return !held.dropped.empty();
  }));

  std::lock_guard lock(held.mutex);
  size_t own = 0, kept_late = 0;
  for (const std::string& line : held.lines) {
    if (line.starts_with("own")) {
      const std::string number = std::to_string(own++);
      EXPECT_EQ(line, "own" + std::string(96 - number.size(), '0') + number);
    } else if (line == late) ++kept_late;
    else ADD_FAILURE() << line.substr(0, 200);
  }
  EXPECT_EQ(own, kOwn);
  EXPECT_GE(held.lines_before_exit, kOwn);
  // Besides what the budget holds, at most what the pipe took of them before the exit was seen.
  EXPECT_LE(kept_late * 100, options.output_after_exit_budget + 65536);
  EXPECT_EQ(held.dropped, std::vector<size_t>{kLate - 100 * kept_late});
}

// The linger runs by the clock while reading is held: a descendant that writes more than the
// queue holds after the leader's exit and keeps the pipe open does not delay the end while the
// handlers are busy; the pipe is handed over and read on after on_exit, every line arriving.
TEST_F(StreamingChild, TheLingerEndsByTheClockWhileReadingIsHeld) {
  test_support::TempDir dir;
  HeldBack& held = recorder<HeldBack>();
  StreamOptions options = reading_held_output();
  options.max_queued_output_bytes = 16 << 10;
  constexpr size_t kLate = 400'000;
  const std::string late = "late" + std::string(95, '.');
  auto command = shell("(" + kAfterTheLeadersExit + "yes \"$LATE\" | head -c " + std::to_string(kLate) +
                       "; while [ ! -e \"$GO\" ]; do sleep 0.05; done) & echo mark");
  command.env("LATE", late).env("GO", (dir / "go").string());
  auto child = start(held, std::move(command), options);
  ASSERT_TRUE(child);
  EXPECT_TRUE(test_support::eventually([&] { return child->has_ended(); }))
      << "the linger waited for the handlers";
  held.release();
  auto exited = held.exited.get_future();
  ASSERT_EQ(exited.wait_for(test_support::kPatience), std::future_status::ready);
  auto ended = exited.get();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_TRUE(ended->pipes_held);
  std::ofstream(dir / "go").put('\n');
  const size_t all = std::string_view("mark").size() + kLate / 100 * late.size();
  EXPECT_TRUE(test_support::eventually([&] { return held.bytes.load() == all; })) << held.bytes.load() << " of " << all;
  std::lock_guard lock(held.mutex);
  EXPECT_LT(held.lines_before_exit, held.lines.size());
}

// The leader exits while a grandchild it left behind keeps standard output open: the exit still
// arrives after the linger, and the grandchild goes with the group. Both ways of noticing the exit.
TEST_F(StreamingChild, AnExitIsDeliveredEvenWhileAGrandchildHoldsThePipe) {
  for (bool pidfd : {true, false}) {
    test_support::TempDir dir;
    Seen& seen = recorder();
    StreamOptions options;
    options.output_linger = 300ms;
    options.watch_exit_with_pidfd = pidfd;
    auto command = shell("echo $$ > \"$GROUP_FILE\"; sleep 120 & echo started; exit 5");
    command.env("GROUP_FILE", (dir / "group").string());
    auto started = std::chrono::steady_clock::now();
    auto child = start(seen, std::move(command), options);
    const auto& ended = seen.wait_exit();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "pidfd " << pidfd;  // not 120 s
    EXPECT_EQ(ended.status.code(), 5);
    EXPECT_TRUE(ended.pipes_held);
    EXPECT_EQ(seen.out, std::vector<std::string>{"started"});
    EXPECT_TRUE(test_support::group_gone_within(test_support::read_pid(dir / "group").value()));
  }
}

// Told to read held output to its end, the child's exit still arrives after the linger, but the
// grandchild runs on, released handle and all, and what it writes later arrives after the exit. Its
// group stays among the application's children until its output ends, so the quit still ends it.
// Both ways of noticing the exit.
TEST_F(StreamingChild, HeldOutputReadToItsEndArrivesAfterTheExitAndTheQuitStillEndsIt) {
  for (bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "pidfd" : "polling");
    test_support::TempDir dir;
    Seen& seen = recorder();
    StreamOptions options;
    options.output_linger = 300ms;
    options.watch_exit_with_pidfd = pidfd;
    options.read_held_output_to_end = true;
    auto command = shell(
        "echo $$ > \"$GROUP_FILE\"; (while [ ! -e \"$GO\" ]; do sleep 0.05; done; echo late >&2; sleep 300) &"
        " echo started; exit 5");
    command.env("GROUP_FILE", (dir / "group").string()).env("GO", (dir / "go").string());
    auto child = start(seen, std::move(command), options);
    const auto& ended = seen.wait_exit();
    EXPECT_EQ(ended.status.code(), 5);
    EXPECT_TRUE(ended.pipes_held);
    EXPECT_TRUE(child->has_ended());
    EXPECT_EQ(child->wait().value().status.code(), 5);
    const pid_t group = test_support::read_pid(dir / "group").value();

    child.reset();  // neither ends the group nor waits for it
    EXPECT_FALSE(test_support::group_gone(group));
    std::ofstream(dir / "go").put('\n');
    ASSERT_TRUE(test_support::eventually([&] {
      std::lock_guard lock(seen.mutex);
      return !seen.err.empty();
    }));
    EXPECT_EQ(seen.err, std::vector<std::string>{"late"});
    EXPECT_TRUE(seen.after_exit);

    EXPECT_GE(child_groups::end_child_process_groups(300ms), 1u);
    EXPECT_TRUE(test_support::group_gone_within(group));
    // No thread of the child's is left for the quit to join.
    EXPECT_TRUE(common::owned_threads::join_all(test_support::kPatience));
  }
}

// Each stream's last line without a line feed comes when that stream ends: the adapter's last
// line before its exit although a grandchild holds standard error, and the grandchild's own last
// line when it ends, after the exit.
TEST_F(StreamingChild, AStreamsLastLineWithoutALineFeedComesWhenThatStreamEnds) {
  test_support::TempDir dir;
  Seen& seen = recorder();
  const StreamOptions options = reading_held_output();
  auto command = shell("(while [ ! -e \"$GO\" ]; do sleep 0.05; done; printf tail >&2) >/dev/null & printf last; exit 4");
  command.env("GO", (dir / "go").string());
  auto child = start(seen, std::move(command), options);
  const auto& ended = seen.wait_exit();
  EXPECT_EQ(ended.status.code(), 4);
  EXPECT_TRUE(ended.pipes_held);
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.out, std::vector<std::string>{"last"});
    EXPECT_FALSE(seen.after_exit);
  }
  std::ofstream(dir / "go").put('\n');
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(seen.mutex);
    return !seen.err.empty();
  }));
  EXPECT_EQ(seen.err, std::vector<std::string>{"tail"});
  EXPECT_TRUE(seen.after_exit);
}

// Output held by processes of sessions of their own costs one reading thread for all of it and
// each child's pipes, nothing more. The stop lets go of it without waiting for its holders: they
// run on, and find the pipes closed when they next write.
TEST_F(StreamingChild, HeldOutputsShareOneReaderAndTheStopLetsGoOfThem) {
  constexpr int kChildren = 6;
  test_support::TempDir dir;
  std::vector<Seen*> seen;
  for (int i = 0; i < kChildren; ++i) seen.push_back(&recorder());
  const StreamOptions options = reading_held_output();
  const size_t threads_before = test_support::thread_count(), fds_before = test_support::open_fd_count();
  std::vector<Child> children;
  for (int i = 0; i < kChildren; ++i) {
    auto command = shell(
        "setsid sh -c 'echo $$ > \"$PID_FILE\"; while [ ! -e \"$GO\" ]; do sleep 0.05; done; echo late' &"
        " echo started; exit 0");
    command.env("PID_FILE", (dir / ("holder-" + std::to_string(i))).string()).env("GO", (dir / "go").string());
    children.push_back(start(*seen[i], std::move(command), options));
  }
  std::vector<pid_t> holders;
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_TRUE(seen[i]->wait_exit().pipes_held);
    holders.push_back(test_support::wait_for_pid_file(dir / ("holder-" + std::to_string(i))).value_or(0));
  }
  children.clear();
  EXPECT_LE(test_support::thread_count(), threads_before + 1);
  EXPECT_LE(test_support::open_fd_count(), fds_before + 2 * kChildren + 1);  // the pipes, the reader's wake-up

  EXPECT_GE(held_output::let_go_all(), size_t{kChildren});
  for (pid_t holder : holders) EXPECT_FALSE(test_support::group_gone(holder));
  std::ofstream(dir / "go").put('\n');
  for (pid_t holder : holders) EXPECT_TRUE(test_support::group_gone_within(holder)) << "a holder wrote on";
  for (Seen* one : seen) {
    std::lock_guard lock(one->mutex);
    EXPECT_EQ(one->out, std::vector<std::string>{"started"});
  }
}

// A stop asked for after the exit ends the held output and what is left of the child's group.
TEST_F(StreamingChild, AStopAfterTheExitEndsHeldOutputWithTheGroup) {
  test_support::TempDir dir;
  Seen& seen = recorder();
  const StreamOptions options = reading_held_output();
  auto command = shell("echo $$ > \"$GROUP_FILE\"; sleep 300 & exit 5");
  command.env("GROUP_FILE", (dir / "group").string());
  auto child = start(seen, std::move(command), options);
  EXPECT_TRUE(seen.wait_exit().pipes_held);
  EXPECT_EQ(child->stop().value().status.code(), 5);
  EXPECT_TRUE(test_support::group_gone_within(test_support::read_pid(dir / "group").value()));
}

// Output handed over to be read after the exit once a stop was asked for, or once the
// application's stop has begun, is ended at once with what is left of the child's group: here the
// stop comes while on_exit runs, before the hand-over. The executor waits for each task it is
// given, so it is the test's own, declared after everything its handlers reach.
TEST_F(StreamingChild, OutputHandedOverAfterAStopIsEndedAtOnce) {
  for (const bool application_stop : {false, true}) {
    SCOPED_TRACE(application_stop ? "the application's stop" : "the child's stop");
    test_support::TempDir dir;
    std::promise<process_stream::StreamingChild*> handle;
    std::shared_future<process_stream::StreamingChild*> started = handle.get_future().share();
    std::optional<stop_gate::Closure> stopping;
    std::promise<void> exited;
    Executor executor;
    process_stream::StreamHandlers handlers;
    handlers.on_exit = [&](Result<process_stream::StreamExit>) {
      if (application_stop) stopping.emplace();
      else started.get()->request_stop();
      exited.set_value();
    };
    auto command = shell("echo $$ > \"$GROUP_FILE\"; sleep 300 & exit 0");
    command.env("GROUP_FILE", (dir / "group").string());
    auto child = process_stream::StreamingChild::start(std::move(command), "Probe", reading_held_output(),
                                                       executor.post_and_wait(), std::move(handlers));
    ASSERT_TRUE(child) << child.error();
    handle.set_value(child->get());
    ASSERT_EQ(exited.get_future().wait_for(test_support::kPatience), std::future_status::ready);
    EXPECT_TRUE(test_support::group_gone_within(test_support::read_pid(dir / "group").value()));
  }
}

// Output read after the exit is delivered while its lines' cost stays within the budget; the
// rest is read to its end without a handler call and counted, and the count comes once the output
// has ended, after the lines kept. 1,000 lines of 100 bytes (99 and a line feed), more than a pipe
// holds: the writer ends only because the dropped output is still read. Each case has an executor
// of its own, which runs everything handed to it before it goes.
TEST_F(StreamingChild, OutputReadAfterTheExitIsKeptWithinItsBudgetAndTheRestIsDropped) {
  struct Case {
    const char* name;
    size_t budget, line_cost, kept;
    std::optional<size_t> dropped;
  };
  const Case cases[] = {
      {"lines by their bytes", 1000, 0, 10, 99'000},
      {"lines with a cost each", 1000, 150, 4, 99'600},
      {"a budget never reached", SIZE_MAX, 0, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    Seen& seen = recorder();  // outlives the case's executor
    {
      Executor executor;
      StreamOptions options = reading_held_output();
      options.output_after_exit_budget = c.budget;
      options.output_after_exit_line_cost = [cost = c.line_cost](process_stream::OutputStream, std::string_view line) {
        return line.size() + cost;
      };
      auto command = shell(
          "echo $$ > \"$GROUP_FILE\"; (while [ ! -e \"$GO\" ]; do sleep 0.05; done; i=0;"
          " while [ $i -lt 1000 ]; do printf '%099d\\n' $i; i=$((i+1)); done) & exit 0");
      command.env("GROUP_FILE", (dir / "group").string()).env("GO", (dir / "go").string());
      auto child = process_stream::StreamingChild::start(std::move(command), "Probe", options, executor.post(),
                                                         seen.handlers());
      ASSERT_TRUE(child) << child.error();
      EXPECT_TRUE(seen.wait_exit().pipes_held);
      std::ofstream(dir / "go").put('\n');
      // The output has ended (its writer is gone) and its leader is reaped once every line and the
      // count are handed to the executor, which runs them before it goes. (The group is gone once
      // the writer exits, maybe before what it wrote has been read.)
      const std::string leader = "/proc/" + std::to_string(test_support::read_pid(dir / "group").value());
      EXPECT_TRUE(test_support::eventually([&] { return !std::filesystem::exists(leader); }));
    }
    ASSERT_EQ(seen.out.size(), c.kept);
    for (size_t i = 0; i < c.kept; ++i)
      EXPECT_EQ(seen.out[i], std::string(99 - std::to_string(i).size(), '0') + std::to_string(i));
    if (c.dropped) EXPECT_EQ(seen.dropped, (std::vector<std::pair<size_t, size_t>>{{*c.dropped, c.kept}}));
    else EXPECT_TRUE(seen.dropped.empty());
    EXPECT_FALSE(seen.overlapped);
  }
}

TEST_F(StreamingChild, StopEndsTheWholeGroupEvenWhenItIgnoresTerm) {
  test_support::TempDir dir;
  Seen& seen = recorder();
  StreamOptions options;
  options.stop_grace = 300ms;
  auto command = shell("echo $$ > \"$GROUP_FILE\"; trap '' TERM; sleep 30 & echo ready; sleep 30");
  command.env("GROUP_FILE", (dir / "group").string());
  auto child = start(seen, std::move(command), options);
  // Once it is ready its trap is set, and the stop's SIGTERM finds it ignored.
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(seen.mutex);
    return !seen.out.empty();
  }));
  auto stopped = child->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->status.signal(), SIGKILL);
  EXPECT_TRUE(test_support::group_gone_within(*test_support::read_pid(dir / "group")));
  EXPECT_TRUE(seen.wait_exit().stopped);
  EXPECT_FALSE(child->write_stdin("x").has_value());
}

TEST_F(StreamingChild, DroppingTheHandleStopsTheGroup) {
  test_support::TempDir dir;
  Seen& seen = recorder();
  auto command = shell("echo $$ > \"$GROUP_FILE\"; sleep 30 & sleep 30");
  command.env("GROUP_FILE", (dir / "group").string());
  auto child = start(seen, std::move(command));
  ASSERT_TRUE(test_support::eventually([&] { return test_support::read_pid(dir / "group").has_value(); }));
  child.reset();
  EXPECT_TRUE(test_support::group_gone_within(*test_support::read_pid(dir / "group")));
  EXPECT_TRUE(seen.wait_exit().stopped);
}

TEST_F(StreamingChild, AProgramThatCannotStartIsAnErrorAndNoHandlerRuns) {
  Seen& seen = recorder();
  auto child = try_start(seen, child_process::Command("/nonexistent/quillbay-probe"));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), "Failed to run Probe: No such file or directory (os error 2)");
  EXPECT_EQ(seen.exited.get_future().wait_for(100ms), std::future_status::timeout);
}

}  // namespace
