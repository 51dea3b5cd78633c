#include "process/held_output.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/owned_threads.h"
#include "process/stop_gate.h"

namespace held_output {

using child_process::Child;
using child_pump::Stream;

// What the owner asks of one output; read and written under the reader's mutex.
struct Reading::Requests {
  bool held = false;
  bool stop = false;
};

namespace {

// Polls without a wake-up descriptor (none could be made) every this often.
constexpr int kPollWithoutWakeMs = 25;

// One handed-over output, owned by the reading thread.
struct Output {
  Child leader;  // exited, unreaped; its open pipes are the output
  child_pump::ByteSink sink;
  std::shared_ptr<Reading::Requests> requests;
  Reading::Requests asked;  // the requests as the thread last took them

  child_process::UniqueFd& pipe(int stream) { return stream == 0 ? leader.stdout_pipe : leader.stderr_pipe; }
  bool open() const { return leader.stdout_pipe || leader.stderr_pipe; }

  // What is left of the group is killed (its leader, unreaped, still names it), the pipes are
  // closed and the leader is reaped.
  void end() {
    ::kill(-leader.pid, SIGKILL);
    leader.stdout_pipe.reset();
    leader.stderr_pipe.reset();
    (void)leader.wait();
  }
};

// The process's reading thread and what is handed to it. Never destroyed: an exit that comes
// without the shutdown's let-go may find the thread still reading.
class Reader {
 public:
  static Reader& instance() {
    static auto* reader = new Reader;
    return *reader;
  }

  std::shared_ptr<Reading> adopt(Child leader, child_pump::ByteSink sink, bool held) {
    auto requests = std::make_shared<Reading::Requests>();
    requests->held = held;
    auto reading = std::make_shared<Reading>(requests);
    Output output{std::move(leader), std::move(sink), std::move(requests), {}};
    std::unique_lock lock(mutex_);
    // Asked under the lock that let_go_all takes too: the shutdown closes the gate before it lets
    // go, so output handed over after the let-go has taken its outputs finds the gate closed, and
    // output handed over before is among them. Either way nothing is read after the let-go.
    if (stop_gate::stop_begun()) {
      lock.unlock();
      output.end();
      return reading;
    }
    if (!running_) {
      try {
        // Among the process's owned threads: the shutdown joins it once its let-go has ended it.
        common::owned_threads::start([this] { run(); });
      } catch (const std::system_error&) {
        lock.unlock();
        output.end();  // no thread to read it: let go of it at once
        return reading;
      }
      running_ = true;
    }
    incoming_.push_back(std::move(output));
    wake_locked();
    return reading;
  }

  size_t let_go_all() {
    std::unique_lock lock(mutex_);
    if (!running_) return 0;
    const uint64_t asked = ++let_go_asked_;
    const size_t before = let_go_count_;
    wake_locked();
    changed_.wait(lock, [&] { return let_go_done_ >= asked || !running_; });
    return let_go_count_ - before;
  }

  // Changes the requests of one output and wakes the thread.
  template <class Change>
  void ask(Reading::Requests& requests, Change change) {
    std::lock_guard lock(mutex_);
    change(requests);
    wake_locked();
  }

 private:
  Reader() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void wake_locked() {
    if (wake_fd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  }

  // The thread: takes what was handed over and what was asked, reads what is ready, and ends once
  // nothing is held. Sinks run without the lock, so a sink may call Reading's members.
  void run() {
    std::vector<Output> outputs;
    for (;;) {
      bool let_go = false;
      uint64_t let_go_asked = 0;
      {
        std::lock_guard lock(mutex_);
        for (Output& output : incoming_) outputs.push_back(std::move(output));
        incoming_.clear();
        let_go_asked = let_go_asked_;
        let_go = let_go_done_ < let_go_asked;
        for (Output& output : outputs) output.asked = *output.requests;
        if (!let_go && outputs.empty()) {
          running_ = false;
          changed_.notify_all();
          return;
        }
      }
      if (let_go) {
        for (Output& output : outputs) output.end();
        const size_t count = outputs.size();
        outputs.clear();  // the sinks go before the let-go is answered, and outside the lock
        std::lock_guard lock(mutex_);
        let_go_count_ += count;
        let_go_done_ = let_go_asked;  // a later ask finds what came since
        changed_.notify_all();
        continue;
      }
      for (Output& output : outputs) {
        if (!output.asked.stop) continue;
        for (int stream = 0; stream < 2; ++stream) {
          if (!output.pipe(stream)) continue;
          try {
            output.sink(static_cast<Stream>(stream), {});
          } catch (...) {
            // The owner's failure; the output ends all the same.
          }
        }
        output.end();
      }
      drop_ended(outputs);
      // Nothing left to read: the loop's top ends the thread, unless more was handed over meanwhile.
      if (outputs.empty()) continue;
      read_what_is_ready(outputs);
      drop_ended(outputs);
    }
  }

  // Output read to its end (or ended) goes, and its leader is reaped (if it was not already).
  static void drop_ended(std::vector<Output>& outputs) {
    std::erase_if(outputs, [](Output& output) {
      if (output.open()) return false;
      (void)output.leader.wait();
      return true;
    });
  }

  // Waits for output, a hand-over or a request, and reads one chunk of each stream that is ready.
  void read_what_is_ready(std::vector<Output>& outputs) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Output*, int>> polled;
    for (Output& output : outputs) {
      if (output.asked.held) continue;
      for (int stream = 0; stream < 2; ++stream) {
        if (!output.pipe(stream)) continue;
        fds.push_back({output.pipe(stream).get(), POLLIN, 0});
        polled.emplace_back(&output, stream);
      }
    }
    if (wake_fd_ >= 0) fds.push_back({wake_fd_, POLLIN, 0});
    const int timeout = wake_fd_ >= 0 ? -1 : kPollWithoutWakeMs;
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout) <= 0) return;
    if (wake_fd_ >= 0 && fds.back().revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      auto [output, stream] = polled[i];
      if (fds[i].revents == 0 || !output->pipe(stream)) continue;  // not ready, or its output ended
      std::optional<std::string> read_error;  // a failed read ends its stream, as end of file does
      if (!child_pump::read_chunk(output->pipe(stream), static_cast<Stream>(stream), output->sink, read_error))
        output->end();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const int wake_fd_;
  bool running_ = false;
  std::vector<Output> incoming_;
  uint64_t let_go_asked_ = 0;
  uint64_t let_go_done_ = 0;
  size_t let_go_count_ = 0;
};

}  // namespace

void Reading::hold(bool held) {
  Reader::instance().ask(*requests_, [held](Requests& requests) { requests.held = held; });
}

void Reading::stop() {
  Reader::instance().ask(*requests_, [](Requests& requests) { requests.stop = true; });
}

std::shared_ptr<Reading> adopt(Child leader, child_pump::ByteSink sink, bool held) {
  return Reader::instance().adopt(std::move(leader), std::move(sink), held);
}

size_t let_go_all() { return Reader::instance().let_go_all(); }

}  // namespace held_output
