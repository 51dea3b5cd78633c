// The steering channel's handling of control lines, and the reader that feeds it.
#include "codex_adapter/steering.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

#include "support/eventually.h"
#include "support/thread_census.h"

namespace {

using codex_adapter::SteerTarget;
using common::Json;

struct Channel {
  std::vector<Json> written;
  std::vector<Json> events;
  std::optional<std::string> write_error;

  codex_adapter::SteerWrite write() {
    return [this](const Json& request) -> codex_adapter::AdapterResult<void> {
      // write_error is looked up at each call, so a test can set it halfway through. A refused
      // request is not recorded, which leaves in written only the requests that went through.
      if (write_error) return codex_adapter::adapter_fail("codex_transport_closed", *write_error);
      written.push_back(request);
      return {};
    };
  }
  codex_adapter::LineSink sink() {
    return [this](const Json& event) {
      // The time differs from run to run, so it is checked for its type and then taken out of a
      // copy; the tests can then compare whole events for equality.
      Json copy = event;
      EXPECT_TRUE(copy["timestamp"].is_number_integer());
      copy.erase("timestamp");
      events.push_back(copy);
    };
  }
  void handle(const std::string& line, const SteerTarget& target = {"T", "U"}) {
    codex_adapter::handle_control_line(line, target, write(), sink());
  }
};

TEST(Steering, ControlLines) {
  // The key comes back as the number it was sent as, while both ids come from the default target,
  // not from the line.
  const Json ack7 = {{"idempotency_key", 7}, {"provider_thread_id", "T"}, {"provider_turn_id", "U"}, {"type", "provider_steer_ack"}};
  // A control_type that is present decides alone: the first row is taken although its type is not
  // steer, and "other" or null beside a type of steer is ignored. The second row shows that type
  // counts when control_type is absent.
  struct Case {
    const char* line;
    std::vector<Json> events;
    // Zero with no event means that the line was ignored; zero with an event means that it was
    // refused and the application was told.
    size_t written;
  } cases[] = {
      {R"({"content":"  go  ","control_type":"steer","idempotency_key":7,"type":"steer_agent_run","timestamp":1})", {ack7}, 1},
      {R"({"type":"steer","content":"go","idempotency_key":7})", {ack7}, 1},
      {R"({"control_type":"other","type":"steer","content":"go"})", {}, 0},
      {R"({"control_type":null,"type":"steer","content":"go"})", {}, 0},
      {R"({"type":"stop","content":"go"})", {}, 0},
      {R"(["steer"])", {}, 0},
      {"   ", {}, 0},
      {"{", {{{"error", "Invalid control message JSON."}, {"type", "provider_steer_failed"}}}, 0},
      {R"({"type":"steer","content":"   ","idempotency_key":"k"})",
       {{{"error", "Steering message cannot be empty."}, {"idempotency_key", "k"}, {"type", "provider_steer_failed"}}}, 0},
      {R"({"type":"steer","content":5})",
       {{{"error", "Steering message cannot be empty."}, {"idempotency_key", nullptr}, {"type", "provider_steer_failed"}}}, 0},
  };
  for (const auto& c : cases) {
    Channel channel;
    channel.handle(c.line);
    EXPECT_EQ(channel.events, c.events) << c.line;
    EXPECT_EQ(channel.written.size(), c.written) << c.line;
  }

  Channel channel;
  channel.handle(R"({"type":"steer","content":" go ","idempotency_key":1})", SteerTarget{"T", std::nullopt});
  ASSERT_EQ(channel.written.size(), 1u);
  EXPECT_EQ(channel.written[0]["method"], "turn/steer");
  // The content goes out trimmed, " go " as "go", and a turn id that is not known is sent as an
  // explicit null instead of holding the steer back.
  EXPECT_EQ(channel.written[0]["params"],
            (Json{{"expectedTurnId", nullptr}, {"input", {{{"text", "go"}, {"type", "text"}}}}, {"threadId", "T"}}));
  EXPECT_EQ(channel.written[0]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(channel.events[0]["provider_turn_id"], nullptr);
  // The same key again is forwarded again, with a new request id.
  channel.handle(R"({"type":"steer","content":"go","idempotency_key":1})");
  ASSERT_EQ(channel.written.size(), 2u);
  EXPECT_NE(channel.written[0]["id"], channel.written[1]["id"]);

  // The line itself is valid and only the write fails, so the event carries the error's message
  // and the key; the error's code does not appear in it.
  channel.write_error = "Could not write to Codex app-server: Broken pipe";
  channel.handle(R"({"type":"steer","content":"go","idempotency_key":2})");
  EXPECT_EQ(channel.events.back(), (Json{{"error", "Could not write to Codex app-server: Broken pipe"}, {"idempotency_key", 2},
                                         {"type", "provider_steer_failed"}}));
}

// A line that is not UTF-8 cannot be read as a control line: it is skipped without any event. A
// line is one JSON value as a whole: what follows a NUL byte is not ignored.
TEST(Steering, ReaderSkipsLinesThatAreNotUtf8AndStopsAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Channel channel;
  std::thread reader([&] { codex_adapter::read_control_lines(fds[0], {"T", "U"}, channel.write(), channel.sink()); });
  // E9 opens a three-byte UTF-8 sequence that the quote after it cannot continue. The second part
  // needs its length, as a string made from the bare literal would end at the NUL: 30 bytes of
  // JSON, the NUL, "junk" and the newline make 36. The last line has no newline, so it is complete
  // only because the input ends.
  const std::string input = std::string("{\"type\":\"steer\",\"content\":\"caf\xE9\"}\n\n") +
                            std::string("{\"type\":\"steer\",\"content\":\"x\"}\0junk\n", 36) +
                            "{\"type\":\"steer\",\"content\":\"last\"}";
  // The write end is closed straight after this, which gives the reader its end of input; without
  // that the join would never return.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  reader.join();  // returns at end of input
  ::close(fds[0]);
  ASSERT_EQ(channel.written.size(), 1u);
  EXPECT_EQ(channel.written[0]["params"]["input"][0]["text"], "last");
  ASSERT_EQ(channel.events.size(), 2u);
  EXPECT_EQ(channel.events[0]["type"], "provider_steer_failed");
  EXPECT_EQ(channel.events[0]["error"], "Invalid control message JSON.");
  EXPECT_EQ(channel.events[1]["type"], "provider_steer_ack");
}

// The channel's thread ends with the channel while its input stays open (the application keeps
// the adapter's standard input open to the end): by the time the channel is gone, its thread has
// ended and its exit has released its per-thread state (a library's, as OpenSSL's error queue).
TEST(Steering, TheChannelsThreadEndsWithTheChannelWhileItsInputStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  test_support::PerThreadState reader_state;
  // Declared outside the block, like reader_state, because the channel's thread uses both by
  // reference until the channel is destroyed. A promise takes one value only, so the single steer
  // must produce a single event.
  std::promise<Json> answered;
  {
    const auto gate = std::make_shared<codex_adapter::TurnStartedGate>();
    // Opened before the channel exists, so the steer is not held back waiting for the turn to
    // start.
    gate->open();
    const codex_adapter::ControlThread channel(
        fds[0], {"T", "U"},
        [&](const Json&) -> codex_adapter::AdapterResult<void> {
          reader_state.hold_on_this_thread();
          return {};
        },
        gate, std::chrono::steady_clock::now(), [&](const Json& event) { answered.set_value(event); });
    // The newline is needed here: the input stays open, so no end of input would complete the
    // line.
    const std::string steer = R"({"type":"steer","content":"go","idempotency_key":1})" "\n";
    ASSERT_EQ(::write(fds[1], steer.data(), steer.size()), static_cast<ssize_t>(steer.size()));
    auto event = answered.get_future();
    ASSERT_EQ(event.wait_for(test_support::kPatience), std::future_status::ready);
    EXPECT_EQ(event.get()["type"], "provider_steer_ack");
  }
  EXPECT_TRUE(reader_state.released()) << "the channel's thread was not joined";
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Steering, HeldUntilTheTurnStartsOrTheDeadline) {
  codex_adapter::TurnStartedGate gate;
  auto start = std::chrono::steady_clock::now();
  // Nobody opens the gate yet, so the wait must last to its deadline.
  gate.wait_until(start + std::chrono::milliseconds(50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  std::thread opener([&] { gate.open(); });
  // The opener may run before or after this wait begins, and either order must let it return; the
  // hour is only a bound.
  gate.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));  // returns once opened
  opener.join();
}

}  // namespace
