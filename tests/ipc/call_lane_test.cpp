// The lane of calls in arrival order: answers keep the order of the calls, and every call it
// accepted is answered when it stops, those that had not started with the stop's error in their turn.
#include "ipc/call_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/async_runtime.h"
#include "process/stop_gate.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using command_registry::Call;
using command_registry::Invocation;
using command_registry::Mode;
using command_registry::Payload;
using command_registry::Reply;
using common::Json;

// The answers the lane gave, "{call}={value}" or "{call}=!{error}", in the order they came.
class LaneAnswers {
 public:
  command_registry::ReplyFn to(std::string call) {
    return [this, call](Reply reply) {
      std::lock_guard lock(mutex_);
      answers_.push_back(call + "=" + (reply ? common::to_compact(*reply) : "!" + reply.error()));
      changed_.notify_all();
    };
  }
  // The first count answers, once they have come (fewer when they do not come in time).
  std::vector<std::string> first(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, test_support::kPatience, [&] { return answers_.size() >= count; });
    return {answers_.begin(), answers_.begin() + static_cast<std::ptrdiff_t>(std::min(count, answers_.size()))};
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> answers_;
};

Invocation echo_call(int value, command_registry::ReplyFn reply) {
  return {"echo", Payload::from_json(Json{{"value", value}}), std::move(reply)};
}

class CallLaneTest : public ::testing::Test {
 protected:
  CallLaneTest() {
    table.add("echo", Mode::sync, [](Call& call) -> Reply { return common::OrderedJson(TRY(call.arg<int64_t>("value"))); });
    // Runs until the test lets it go.
    table.add("held", Mode::sync, [this](Call&) -> Reply {
      started.set_value();
      released.wait();
      return common::OrderedJson("done");
    });
    // The same on the blocking pool, which the lane has moved on from by the time it runs.
    table.add("held_async", Mode::async, [this](Call&) -> Reply {
      async_started.set_value();
      released.wait();
      return common::OrderedJson("done");
    });
  }

  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path(), 2);
  command_registry::CommandTable table;
  std::promise<void> started, async_started, release;
  std::shared_future<void> released = release.get_future().share();
  LaneAnswers answers;
};

TEST_F(CallLaneTest, AnswersInTheOrderOfTheCalls) {
  command_registry::CallLane lane(table, app);
  lane.push(echo_call(1, answers.to("a")));
  lane.push_reply(answers.to("b"), fail("unreadable line"));
  lane.push({"nope", {}, answers.to("c")});
  lane.push(echo_call(2, answers.to("d")));
  EXPECT_EQ(answers.first(4), (std::vector<std::string>{"a=1", "b=!unreadable line", "c=!Command nope not found", "d=2"}));
}

// The calls queued behind a running one are answered with the stop's error in their turn, after the
// running one's own answer; a call that comes once the lane has stopped is answered at once.
TEST_F(CallLaneTest, AStopAnswersEveryCallItAcceptedInTheOrderOfTheCalls) {
  const std::string stopped = "!" + std::string(stop_gate::kEndedByTheStop);
  command_registry::CallLane lane(table, app);
  lane.push({"held", {}, answers.to("held")});
  started.get_future().wait();
  lane.push(echo_call(1, answers.to("queued")));
  lane.push_reply(answers.to("unreadable"), fail("unreadable line"));
  lane.close();
  lane.push(echo_call(2, answers.to("after the close")));
  release.set_value();
  lane.stop();
  lane.push(echo_call(3, answers.to("late")));
  EXPECT_EQ(answers.first(5), (std::vector<std::string>{"held=\"done\"", "queued=" + stopped,
                                                        "unreadable=!unreadable line", "after the close=" + stopped,
                                                        "late=" + stopped}));
}

// A lane given up on answers the running call with the stop's error at once, then the queued ones in
// their turn; the running call's own answer, when it comes, is dropped.
TEST_F(CallLaneTest, AbandoningAnswersTheRunningCallFirstAndDropsItsLateAnswer) {
  const std::string stopped = "!" + std::string(stop_gate::kEndedByTheStop);
  command_registry::CallLane lane(table, app);
  lane.push({"held", {}, answers.to("held")});
  started.get_future().wait();
  lane.push(echo_call(1, answers.to("queued")));
  lane.push_reply(answers.to("unreadable"), fail("unreadable line"));
  lane.close();
  lane.abandon();
  lane.push(echo_call(2, answers.to("late")));
  const std::vector<std::string> expected{"held=" + stopped, "queued=" + stopped, "unreadable=!unreadable line",
                                          "late=" + stopped};
  EXPECT_EQ(answers.first(4), expected);
  release.set_value();
  lane.stop();  // the held call has given its answer by now
  EXPECT_EQ(answers.all(), expected);
}

// Given up on, the lane also answers the calls it moved on to the blocking pool that are still
// running there, in the order of the requests: before the call running on the lane and the queued
// ones. Their own answers, when they come, are dropped.
TEST_F(CallLaneTest, AbandoningAnswersTheCallsStillOnTheBlockingPoolInTheirTurn) {
  const std::string stopped = "!" + std::string(stop_gate::kEndedByTheStop);
  command_registry::CallLane lane(table, app);
  lane.push(echo_call(1, answers.to("answered")));
  lane.push({"held_async", {}, answers.to("on the pool")});
  lane.push({"held", {}, answers.to("on the lane")});
  async_started.get_future().wait();
  started.get_future().wait();
  lane.push(echo_call(2, answers.to("queued")));
  lane.abandon();
  const std::vector<std::string> expected{"answered=1", "on the pool=" + stopped, "on the lane=" + stopped,
                                          "queued=" + stopped};
  EXPECT_EQ(answers.first(4), expected);
  release.set_value();
  lane.stop();
  app.runtime().shutdown();  // the pool's call has given its answer by now
  EXPECT_EQ(answers.all(), expected);
}

// A lane given up on after its thread took a call up and before that call starts: abandon answers
// the call with the stop's error, and the call never runs.
TEST_F(CallLaneTest, ACallAnsweredByAnAbandonNeverStarts) {
  const std::string stopped = "!" + std::string(stop_gate::kEndedByTheStop);
  std::atomic<int> runs{0};
  table.add("counted", Mode::sync, [&runs](Call&) -> Reply {
    ++runs;
    return common::OrderedJson("ran");
  });
  command_registry::CallLane* given_up = nullptr;
  command_registry::CallLane lane(table, app, [&given_up] {
    if (given_up) std::exchange(given_up, nullptr)->abandon();
  });
  given_up = &lane;
  lane.push({"counted", {}, answers.to("taken up")});
  lane.push(echo_call(1, answers.to("queued")));
  EXPECT_EQ(answers.first(2), (std::vector<std::string>{"taken up=" + stopped, "queued=" + stopped}));
  lane.stop();
  EXPECT_EQ(runs, 0);
}

// A lane given up on just as its thread takes the next call up still answers that call first and
// never runs it afterwards: every lane answers its calls once each, in the order of the requests,
// whenever the abandon falls. The interleaving is left to chance, many times over; a sound lane
// passes whichever comes.
TEST_F(CallLaneTest, AbandoningAsACallIsTakenUpKeepsTheOrderOfTheAnswers) {
  constexpr int kLanes = 4000, kThreads = 4;
  std::atomic<int> out_of_order{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int n = 0; n < kLanes / kThreads; ++n) {
        LaneAnswers lane_answers;
        {
          command_registry::CallLane lane(table, app);
          for (int call = 1; call <= 3; ++call) lane.push(echo_call(call, lane_answers.to(std::to_string(call))));
          lane.close();
          lane.abandon();
          lane.stop();
        }
        std::vector<std::string> order;
        for (const std::string& answer : lane_answers.all()) order.push_back(answer.substr(0, 1));
        if (order != std::vector<std::string>{"1", "2", "3"}) ++out_of_order;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(out_of_order, 0);
}

}  // namespace
