// Steering a run: the control line a real adapter child reads on its standard input, the events and
// counters around it, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "agents/steer.h"
#include "agents/stop.h"
#include "common/os_error.h"
#include "run_control_fixture.h"
#include "support/process_probe.h"

namespace {

using common::Json;

TEST(AgentSteerLine, SortedCompactOneLine) {
  EXPECT_EQ(agents::steer_control_line("go", "k", 7),
            R"({"content":"go","control_type":"steer","idempotency_key":"k","timestamp":7,"type":"steer_agent_run"})");
  const std::string inner = agents::steer_control_line("a\nb \"q\"", "k", 0);
  EXPECT_EQ(inner.find('\n'), std::string::npos);
  EXPECT_NE(inner.find(R"("content":"a\nb \"q\"")"), std::string::npos);
}

class AgentSteer : public run_control_test::RunControlFixture {
 protected:
  std::string read_received() { return log_test::read_file(dir / "received"); }
};

TEST_F(AgentSteer, WritesTheControlLineAndReportsIt) {
  // The adapter copies its standard input to a file.
  adapter("echoer", "exec cat > " + (dir / "received").string());
  add_agent_node("A");
  start_live("A", "echoer");
  const uint64_t activity_before = registry->activity.value();

  ASSERT_TRUE(agents::steer_agent_run(app, agents::run_deps_of(app), "A", " \n go \n", "k"));
  ASSERT_TRUE(agents::steer_agent_run(app, agents::run_deps_of(app), "A", "go", "k"));  // a repeated key steers again

  std::string received;
  test_support::eventually([&] {
    received = read_received();
    return std::count(received.begin(), received.end(), '\n') >= 2;
  });
  // Each line is exactly the control object, its timestamp a run of digits, and one line feed.
  auto is_control_line = [](std::string_view text) {
    constexpr std::string_view head = R"({"content":"go","control_type":"steer","idempotency_key":"k","timestamp":)";
    constexpr std::string_view tail = R"(,"type":"steer_agent_run"})" "\n";
    if (!text.starts_with(head) || !text.ends_with(tail) || text.size() <= head.size() + tail.size()) return false;
    const std::string_view digits = text.substr(head.size(), text.size() - head.size() - tail.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const size_t first_end = received.find('\n') + 1;
  ASSERT_TRUE(is_control_line(std::string_view(received).substr(0, first_end))) << received;
  EXPECT_TRUE(is_control_line(std::string_view(received).substr(first_end))) << received;

  EXPECT_EQ(registry->user_steer_epoch("A").value(), 2u);
  EXPECT_GE(registry->activity.value(), activity_before + 2);
  std::vector<std::string> steer_events;
  for (const auto& type : types_for("A"))
    if (type.find("steer") != std::string::npos) steer_events.push_back(type);
  EXPECT_EQ(steer_events, (std::vector<std::string>{"user_steer_requested", "provider_steer_ack",
                                                    "user_steer_requested", "provider_steer_ack"}));
  auto state = registry->run_state("A").value();
  EXPECT_EQ((*state->lock())->last_event_type, "user_steer_requested");
  stop_run("A");
}

TEST_F(AgentSteer, RefusesBlankContentAndMissingChannel) {
  const uint64_t activity_before = registry->activity.value();
  EXPECT_EQ(agents::steer_agent_run(app, agents::run_deps_of(app), "A", " \n\t ", "k").error(), "Steering message cannot be empty.");
  EXPECT_TRUE(types_for("A").empty());

  EXPECT_EQ(agents::steer_agent_run(app, agents::run_deps_of(app), "A", "go", "k").error(),
            "No active agent control channel found for A");
  auto events = events_for("A");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "provider_steer_failed");
  EXPECT_EQ(events[0]["error"], "No active agent control channel found.");
  EXPECT_EQ(events[0]["content"], "go");
  EXPECT_EQ(registry->user_steer_epoch("A").value(), 0u);
  EXPECT_EQ(registry->activity.value(), activity_before);
}

TEST_F(AgentSteer, AnExitedChildGivesTheWriteErrorNotACrash) {
  // A channel still registered for a child that has already ended.
  child_process::Command command("/bin/sh");
  command.args({"-c", "exit 0"});
  auto child = process_stream::StreamingChild::start(
      std::move(command), "Agent", {}, [](std::function<void()> task) { task(); }, {});
  ASSERT_TRUE(child) << child.error();
  agents::ChildHandle handle = std::move(*child);
  (void)handle->wait();
  agents::LiveRun live;
  live.pid = static_cast<uint32_t>(handle->pid());
  live.control_channel = handle;
  ASSERT_TRUE(registry->register_live_run("A", std::move(live)));

  auto steered = agents::steer_agent_run(app, agents::run_deps_of(app), "A", "go", "k");
  ASSERT_FALSE(steered);
  EXPECT_EQ(steered.error(), common::os_error_text(EPIPE));  // what a write to its pipe says, no program named
  EXPECT_EQ(types_for("A"), (std::vector<std::string>{"user_steer_requested", "provider_steer_failed"}));
  EXPECT_EQ(events_for("A")[1]["error"], steered.error());
  EXPECT_EQ(registry->user_steer_epoch("A").value(), 1u);
  ASSERT_TRUE(registry->remove_live_run("A", static_cast<uint32_t>(handle->pid())));
}

// The answer is what happened, with an agent that reads nothing until told, then copies its input
// to a file: a long steer it has room for is acknowledged; one behind it that the agent does not
// take in time, and one longer than any pipe, which it took only a beginning of, fail with the
// time-out's text; once it reads, the next steer goes. It has read exactly the steers
// acknowledged, and of the longest a beginning that is no JSON.
TEST_F(AgentSteer, AFailedSteerNeverReachesTheAgentAndTheNextGoesOnceItReads) {
  adapter("late", "while [ ! -e '" + (dir / "go").string() + "' ]; do sleep 0.05; done; exec cat > '" +
                     (dir / "received").string() + "'");
  add_agent_node("A");
  start_live("A", "late");
  const std::string acknowledged(40 << 10, 'a'), behind(40 << 10, 'b');
  const std::string longest(test_support::pipe_max_size() + (1u << 20), 'c');
  std::vector<std::string> answers;
  auto steer = [&](const std::string& content) {
    auto steered = agents::steer_agent_run(app, agents::run_deps_of(app), "A", content, "k");
    answers.push_back(steered ? "ok" : steered.error());
  };
  steer(acknowledged);
  steer(behind);
  steer(longest);
  std::ofstream(dir / "go").close();
  // The next steer once the agent has read what its pipe held: the first steer and the cut one.
  ASSERT_TRUE(test_support::eventually([&] {
    const std::string received = read_received();
    return std::count(received.begin(), received.end(), '\n') == 2;
  }));
  steer("after");
  const std::string timed_out(agents::kSteerTimedOutMessage);
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", timed_out, timed_out, "ok"}));

  // What the agent read: the steers' contents of its lines that are JSON, and how many are not.
  std::vector<std::string> steered;
  size_t not_json = 0;
  ASSERT_TRUE(test_support::eventually([&] {
    const std::string received = read_received();
    steered.clear();
    not_json = 0;
    size_t at = 0;
    for (size_t feed; (feed = received.find('\n', at)) != std::string::npos; at = feed + 1) {
      auto line = common::parse_json(std::string_view(received).substr(at, feed - at));
      if (line) steered.push_back(line->value("content", "?"));
      else ++not_json;
    }
    return !steered.empty() && steered.back() == "after";
  }));
  EXPECT_TRUE(steered == (std::vector<std::string>{acknowledged, "after"})) << steered.size() << " steers read";
  EXPECT_EQ(not_json, 1u);

  std::vector<std::string> outcomes;
  for (const auto& event : events_for("A")) {
    const std::string type = event.value("type", "");
    if (type == "provider_steer_ack") outcomes.push_back("ack");
    if (type == "provider_steer_failed") outcomes.push_back(event.value("error", ""));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ack", timed_out, timed_out, "ack"}));
  stop_run("A");
}

}  // namespace
