#include "ipc/call_lane.h"

#include <string>
#include <utility>

#include "process/stop_gate.h"

namespace command_registry {

namespace {

Reply stop_error() { return stop_gate::ended_by_the_stop(); }

// Answers an entry the stop keeps from running.
void answer_stopped(Invocation call, std::optional<Reply> known) {
  call.reply(known ? std::move(*known) : stop_error());
}

}  // namespace

class CallLane::RunningReply {
 public:
  explicit RunningReply(ReplyFn reply) : reply_(std::move(reply)) {}
  // Gives the reply unless it was given already. The lock is held while the reply is delivered, so
  // whoever comes second finds it given and the answers after it follow it.
  void give(Reply reply) {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    reply_(std::move(reply));
  }

 private:
  std::mutex mutex_;
  bool given_ = false;
  ReplyFn reply_;
};

CallLane::CallLane(const CommandTable& table, const app::AppHandle& app)
    : table_(table), app_(app), thread_([this] { run(); }) {}

CallLane::~CallLane() { stop(); }

void CallLane::push(Invocation call) { enqueue(Entry{std::move(call), std::nullopt}); }

void CallLane::push_reply(ReplyFn reply, Reply known) {
  enqueue(Entry{Invocation{{}, {}, std::move(reply)}, std::move(known)});
}

void CallLane::enqueue(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    if (!answers_at_once_) {
      entries_.push_back(std::move(entry));
      ready_.notify_one();
      return;
    }
  }
  answer_stopped(std::move(entry.call), std::move(entry.known));
}

void CallLane::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_one();
}

void CallLane::stop() {
  close();
  if (thread_.joinable()) thread_.join();
}

void CallLane::abandon() {
  std::deque<Entry> queued;
  std::shared_ptr<RunningReply> running;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    answers_at_once_ = true;
    queued.swap(entries_);
    running = running_;
    ready_.notify_one();
  }
  if (running) running->give(stop_error());
  for (Entry& entry : queued) answer_stopped(std::move(entry.call), std::move(entry.known));
}

void CallLane::answer(Entry entry, bool closed) {
  auto reply = std::make_shared<RunningReply>(std::move(entry.call.reply));
  {
    std::lock_guard lock(mutex_);
    running_ = reply;
  }
  if (entry.known) {
    reply->give(std::move(*entry.known));
  } else if (closed) {
    reply->give(stop_error());
  } else {
    const std::string name = entry.call.command;
    Invocation call{std::move(entry.call.command), std::move(entry.call.payload),
                    [reply](Reply given) { reply->give(std::move(given)); }};
    if (!dispatch(table_, app_, std::move(call))) reply->give(fail(not_found_message(name)));
  }
  std::lock_guard lock(mutex_);
  running_.reset();
}

void CallLane::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return closed_ || !entries_.empty(); });
    if (entries_.empty()) {
      // Closed, and every entry answered: what comes from now on is answered by its pusher.
      answers_at_once_ = true;
      return;
    }
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    const bool closed = closed_;
    lock.unlock();
    answer(std::move(entry), closed);
    lock.lock();
  }
}

}  // namespace command_registry
