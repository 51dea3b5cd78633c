// Calls in arrival order, on a thread of the lane's own: a synchronous command answers before the
// next call starts, an asynchronous one moves on to the blocking pool (dispatch). The front door's
// own thread stays free meanwhile, to notice a termination request while a call runs.
//
// Every call the lane accepts is answered exactly once: it runs, or, when the lane stops before it
// has started (a quit, a termination signal, a restart), it is answered with the stop's error
// (stop_gate::kEndedByTheStop).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_handle.h"
#include "ipc/command_registry.h"

namespace command_registry {

class CallLane {
 public:
  // The table and the application serve every call; both outlive the lane.
  CallLane(const CommandTable& table, const app::AppHandle& app);
  ~CallLane();  // stops
  CallLane(const CallLane&) = delete;
  CallLane& operator=(const CallLane&) = delete;

  // Queues a call. One whose name is no command is answered with not_found_message in its turn.
  void push(Invocation call);
  // Queues a reply already known (to a request the front door could not read), given in its turn
  // so that every answer keeps the order of the requests.
  void push_reply(ReplyFn reply, Reply known);

  // Starts nothing more: every queued call is answered with the stop's error (a known reply is
  // given as it is), and so is every call pushed from now on. The call that is running goes on.
  // A front door closes the lane before its shutdown begins, so no queued call starts while the
  // application stops under it.
  void close();
  // Closes the lane and waits for the call that is running.
  void stop();

 private:
  struct Entry {
    Invocation call;
    std::optional<Reply> known;  // given in place of running the call
  };
  void run();
  void enqueue(Entry entry);

  const CommandTable& table_;
  const app::AppHandle& app_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> entries_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace command_registry
