#include "ipc/call_lane.h"

#include <string>
#include <utility>

#include "process/stop_gate.h"

namespace command_registry {

namespace {

// Runs one entry: its known reply, or the call itself.
void answer(const CommandTable& table, const app::AppHandle& app, Invocation call, std::optional<Reply> known) {
  if (known) return call.reply(std::move(*known));
  const std::string name = call.command;
  ReplyFn reply = call.reply;
  if (!dispatch(table, app, std::move(call))) reply(fail(not_found_message(name)));
}

// Answers an entry the stop keeps from running.
void answer_stopped(Invocation call, std::optional<Reply> known) {
  call.reply(known ? std::move(*known) : Reply(stop_gate::ended_by_the_stop()));
}

}  // namespace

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
    if (!stopping_) {
      entries_.push_back(std::move(entry));
      ready_.notify_one();
      return;
    }
  }
  answer_stopped(std::move(entry.call), std::move(entry.known));
}

void CallLane::close() {
  std::deque<Entry> unstarted;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    unstarted.swap(entries_);
    ready_.notify_one();
  }
  for (Entry& entry : unstarted) answer_stopped(std::move(entry.call), std::move(entry.known));
}

void CallLane::stop() {
  close();
  if (thread_.joinable()) thread_.join();
}

void CallLane::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !entries_.empty(); });
    if (stopping_) return;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    lock.unlock();
    answer(table_, app_, std::move(entry.call), std::move(entry.known));
    lock.lock();
  }
}

}  // namespace command_registry
