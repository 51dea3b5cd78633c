// Calls in arrival order, on a thread of the lane's own: a synchronous command answers before the
// next call starts, an asynchronous one moves on to the blocking pool (dispatch). The front door's
// own thread stays free meanwhile, to notice a termination request while a call runs.
//
// Every call the lane accepts is answered exactly once: it runs, or, when the lane stops before it
// has started (a quit, a termination signal, a restart), it is answered with the stop's error
// (stop_gate::kEndedByTheStop). The lane gives its answers in the order of the requests: a queued
// call is answered, run or not, only once the synchronous call before it has answered (an
// asynchronous call answers when the blocking pool is done with it).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_handle.h"
#include "ipc/command_registry.h"

namespace command_registry {

class CallLane {
 public:
  // The table and the application serve every call; both outlive the lane. before_start, for tests,
  // runs on the lane's thread between taking a call up and starting it (where an abandon may fall).
  CallLane(const CommandTable& table, const app::AppHandle& app, std::function<void()> before_start = {});
  ~CallLane();  // stops
  CallLane(const CallLane&) = delete;
  CallLane& operator=(const CallLane&) = delete;

  // Queues a call. One whose name is no command is answered with not_found_message in its turn.
  void push(Invocation call);
  // Queues a reply already known (to a request the front door could not read), given in its turn
  // so that every answer keeps the order of the requests.
  void push_reply(ReplyFn reply, Reply known);

  // Starts nothing more. The call that is running goes on; every call queued behind it, and every
  // call pushed from now on, is answered with the stop's error (a known reply is given as it is)
  // in its turn, after the running call's answer. A front door closes the lane before its shutdown
  // begins, so no queued call starts while the application stops under it.
  void close();
  // Closes the lane and waits until every call it accepted has been answered but those of the
  // blocking pool, which answer on their own.
  void stop();
  // Gives up on every call that has not answered, for a front door whose shutdown ran past its
  // bound: the lane closes; the calls it has taken up and that have not answered (the one running
  // on the lane, and the asynchronous ones still on the blocking pool) are answered now with the
  // stop's error, in the order of the requests (the answers they give later are dropped), then
  // every queued call in its turn; a call pushed from now on is answered at once. A call the lane
  // had taken up but not yet started never starts.
  void abandon();

 private:
  // The reply of a call the lane has taken up, given once: by the call, or by abandon.
  class TakenReply;
  struct Entry {
    Invocation call;
    std::optional<Reply> known;  // given in place of running the call
  };
  void run();
  void enqueue(Entry entry);
  // Answers a call taken up under reply: its known reply, the stop's error when the lane was
  // closed, else the call runs, unless the lane was given up on meanwhile.
  void answer(Invocation call, const std::shared_ptr<TakenReply>& reply, bool closed);

  const CommandTable& table_;
  const app::AppHandle& app_;
  const std::function<void()> before_start_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> entries_;
  bool closed_ = false;
  bool answers_at_once_ = false;  // the lane's thread has answered its last entry, or was given up on
  // The calls taken up (off the queue, under the lock that abandon takes) and perhaps not answered
  // yet, in the order of the requests; those answered are dropped as the next call is taken up.
  std::deque<std::shared_ptr<TakenReply>> taken_;
  std::thread thread_;
};

}  // namespace command_registry
