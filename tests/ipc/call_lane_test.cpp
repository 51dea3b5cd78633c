// The lane of calls in arrival order: answers keep the order of the calls, and every call it
// accepted is answered when it stops, those that had not started with the stop's error.
#include "ipc/call_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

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
  }

  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path(), 2);
  command_registry::CommandTable table;
  std::promise<void> started, release;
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

// The calls queued behind a running one are answered as the lane closes, the running one when it
// ends; a call that comes after is answered at once.
TEST_F(CallLaneTest, AStopAnswersEveryCallItAccepted) {
  const std::string stopped = "!" + std::string(stop_gate::kEndedByTheStop);
  command_registry::CallLane lane(table, app);
  lane.push({"held", {}, answers.to("held")});
  started.get_future().wait();
  lane.push(echo_call(1, answers.to("queued")));
  lane.push_reply(answers.to("unreadable"), fail("unreadable line"));
  lane.close();
  EXPECT_EQ(answers.first(2), (std::vector<std::string>{"queued=" + stopped, "unreadable=!unreadable line"}));
  release.set_value();
  lane.stop();
  lane.push(echo_call(2, answers.to("late")));
  EXPECT_EQ(answers.first(4), (std::vector<std::string>{"queued=" + stopped, "unreadable=!unreadable line",
                                                        "held=\"done\"", "late=" + stopped}));
}

}  // namespace
