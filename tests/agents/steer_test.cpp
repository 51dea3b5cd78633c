// Steering a run: the control line a real adapter child reads on its standard input, the events and
// counters around it, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/steer.h"
#include "agents/stop.h"
#include "run_control_fixture.h"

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
  EXPECT_FALSE(steered.error().empty());
  EXPECT_EQ(types_for("A"), (std::vector<std::string>{"user_steer_requested", "provider_steer_failed"}));
  EXPECT_EQ(events_for("A")[1]["error"], steered.error());
  EXPECT_EQ(registry->user_steer_epoch("A").value(), 1u);
  ASSERT_TRUE(registry->remove_live_run("A", static_cast<uint32_t>(handle->pid())));
}

// A steer is acknowledged once the child's pipe took its whole line. Long steers to a child that
// never reads its input: the first fits the pipe and is acknowledged, the next fail after the
// bounded wait instead of being acknowledged while they sit in a queue.
TEST_F(AgentSteer, SteersAChildNeverReadsFailInsteadOfBeingAcknowledged) {
  adapter("deaf", "exec sleep 300");
  add_agent_node("A");
  start_live("A", "deaf");
  const std::string long_text(60000, 's');
  std::vector<bool> answered;
  for (int i = 0; i < 3; ++i) answered.push_back(agents::steer_agent_run(app, agents::run_deps_of(app), "A", long_text, "k").has_value());
  EXPECT_EQ(answered, (std::vector<bool>{true, false, false}));
  std::vector<std::string> outcomes;
  for (const auto& event : events_for("A")) {
    const std::string type = event.value("type", "");
    if (type == "provider_steer_ack") outcomes.push_back("ack");
    if (type != "provider_steer_failed") continue;
    const std::string error = event.value("error", "");
    outcomes.push_back(error.starts_with("Timed out writing to ") && error.ends_with(" stdin") ? "timed out" : error);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ack", "timed out", "timed out"}));
  stop_run("A");
}

}  // namespace
