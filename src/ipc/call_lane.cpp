#include "ipc/call_lane.h"

#include <atomic>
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

class CallLane::TakenReply {
 public:
  TakenReply(ReplyFn reply, std::optional<Reply> known) : reply_(std::move(reply)), known_(std::move(known)) {}
  // Gives the reply unless it was given already. The lock is held while the reply is delivered, so
  // whoever comes second finds it given and the answers after it follow it.
  void give(Reply reply) {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    reply_(std::move(reply));
  }
  // Gives what a call that does not run gets: the reply known in its place, else the stop's error.
  void give_up() {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    reply_(known_ ? *known_ : stop_error());
  }
  bool known() const { return known_.has_value(); }
  // Read without the lock, which a reply being delivered holds: a reply may be given meanwhile.
  bool given() const { return given_; }
  // Whether the call may start: not when its reply was given already (abandon gave up on it).
  // Decided under the lock that give_up takes, so a call abandon answered never starts; one that
  // starts may still be answered by a later abandon, as a running call is.
  bool may_start() {
    std::lock_guard lock(mutex_);
    return !given_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> given_ = false;
  ReplyFn reply_;
  const std::optional<Reply> known_;
};

CallLane::CallLane(const CommandTable& table, const app::AppHandle& app, std::function<void()> before_start)
    : table_(table), app_(app), before_start_(std::move(before_start)), thread_([this] { run(); }) {}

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
  std::deque<std::shared_ptr<TakenReply>> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    answers_at_once_ = true;
    queued.swap(entries_);
    taken.swap(taken_);
    ready_.notify_one();
  }
  for (const auto& reply : taken) reply->give_up();
  for (Entry& entry : queued) answer_stopped(std::move(entry.call), std::move(entry.known));
}

void CallLane::answer(Invocation call, const std::shared_ptr<TakenReply>& reply, bool closed) {
  if (reply->known() || closed) {
    reply->give_up();
    return;
  }
  if (before_start_) before_start_();
  // Not when the lane was given up on since it took the call up (abandon answered it).
  if (reply->may_start()) {
    const std::string name = call.command;
    Invocation run{std::move(call.command), std::move(call.payload), [reply](Reply given) { reply->give(std::move(given)); }};
    if (!dispatch(table_, app_, std::move(run))) reply->give(fail(not_found_message(name)));
  }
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
    // Taken up under the lock that abandon takes: from here on abandon answers it, in its turn.
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    auto reply = std::make_shared<TakenReply>(std::move(entry.call.reply), std::move(entry.known));
    std::erase_if(taken_, [](const auto& earlier) { return earlier->given(); });
    taken_.push_back(reply);
    const bool closed = closed_;
    lock.unlock();
    answer(std::move(entry.call), reply, closed);
    lock.lock();
  }
}

}  // namespace command_registry
