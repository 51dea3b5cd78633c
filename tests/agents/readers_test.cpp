// What the supervision makes of a child's output: framing, wrapping, sequence numbers, standard
// error, the exit, overlong and deeply nested lines, and provider failures marked on the profile.
#include "agents/supervision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <fstream>

#include "db/payload/tool_output.h"
#include "run_start_fixture.h"

// The memory bounds below are the reader's, not the sanitizer's: the executable keeps
// AddressSanitizer's quarantine small (sanitizer_options.cpp), so freed copies of a 32 MiB line do
// not count as growth.

namespace {

using common::Json;
using run_start_test::RunStartFixture;

class AgentReaders : public RunStartFixture {
 protected:
  std::vector<Json> from(const std::string& node, const std::string& source) {
    std::vector<Json> out;
    for (const auto& event : events_for(node))
      if (event.value("stream_source", "") == source) out.push_back(event);
    return out;
  }
};

// Peak resident memory of this process, in bytes.
uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(AgentReaders, EveryLineBecomesOneEventInOrder) {
  adapter("bash",
          "printf 'hello\\r\\n'\n"
          "printf '{\"type\":\"message_delta\",\"delta\":\"x\",\"stream_seq\":99,\"stream_source\":\"other\"}\\n'\n"
          "printf '{\"type\":5}\\n[1,2]\\n\\n'\n"
          "printf 'bad \\377 byte\\n'\n"
          "printf '{\"type\":\"provider_stop\",\"provider_status\":\"completed\"}\\n' >&2\n"
          "printf '{\"type\":\"provider_stop\",\"provider_status\":\"completed\"}\\n'\n"
          "printf 'last without line feed'\n");
  ASSERT_TRUE(start_and_wait(intent("R", "A", "bash")));
  auto out = from("A", "native_stdout");
  ASSERT_EQ(out.size(), 8u);
  const int64_t pid = *ledger("A")->pid;
  std::vector<std::string> data;
  for (const auto& e : out) data.push_back(e.value("type", "") == "stdout" ? e["data"].get<std::string>() : "");
  EXPECT_EQ(data, (std::vector<std::string>{"hello", "", R"({"type":5})", "[1,2]", "", "bad \xEF\xBF\xBD byte", "",
                                            "last without line feed"}));
  EXPECT_EQ(out[0]["agent_id"], pid);
  EXPECT_EQ(out[1]["type"], "message_delta");
  EXPECT_EQ(out[1]["delta"], "x");
  EXPECT_EQ(out[6]["type"], "provider_stop");

  auto err = from("A", "native_stderr");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["type"], "stderr");  // never parsed
  EXPECT_EQ(err[0]["data"], R"({"type":"provider_stop","provider_status":"completed"})");

  // One counter for both streams and the exit: 1, 2, ... in the order the events were made.
  std::vector<int64_t> seqs;
  for (const auto& e : events_for("A"))
    if (e.contains("stream_seq")) seqs.push_back(e["stream_seq"].get<int64_t>());  // not finalisation's own
  std::sort(seqs.begin(), seqs.end());
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i + 1));
  EXPECT_EQ(events_for("A").back()["stream_seq"], 10);
  EXPECT_EQ(ledger("A")->status, "completed");
}

// An adapter line's own "status" and "phase" are what its journal row and the page's copy say; the
// run's own, in the ledger, stay the application's.
TEST_F(AgentReaders, AnAdapterLinesStatusAndPhaseAreItsOwnAndTheLedgersStayTheApplications) {
  adapter("bash",
          "printf '{\"type\":\"thinking\",\"content\":\"t\",\"phase\":\"PH-X\",\"status\":\"ST-X\"}\\n'\n"
          "printf '{\"type\":\"stop\",\"status\":\"completed\"}\\n'\n");
  ASSERT_TRUE(start_and_wait(intent("R", "A", "bash")));
  using Columns = std::pair<std::optional<std::string>, std::optional<std::string>>;
  std::map<std::string, Columns> journalled;
  for (const auto& row : journal("R")) journalled.emplace(row.event_type, Columns{row.status, row.phase});
  EXPECT_EQ(journalled["thinking"], Columns("ST-X", "PH-X"));
  EXPECT_EQ(journalled["stop"].first, "completed");
  auto out = from("A", "native_stdout");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["status"], "ST-X");
  EXPECT_EQ(out[0]["phase"], "PH-X");
  EXPECT_EQ(out[1]["status"], "completed");
  EXPECT_EQ(ledger("A")->status, "completed");
  EXPECT_NE(ledger("A")->phase, "PH-X");
}

TEST_F(AgentReaders, ExitCodeOrUnknownAfterASignal) {
  adapter("bash", "if [ \"$1\" = kill ]; then kill -9 $$; fi\nexit \"$1\"\n");
  ASSERT_TRUE(start_and_wait(intent("R1", "killed", "bash", {"kill"})));
  ASSERT_TRUE(start_and_wait(intent("R2", "three", "bash", {"3"})));
  EXPECT_EQ(events_for("killed").back()["data"], "Process finished with code unknown");
  EXPECT_EQ(events_for("three").back()["data"], "Process finished with code 3");
  EXPECT_EQ(events_for("three").back()["status"], "failed");
}

TEST_F(AgentReaders, DeeplyNestedLineIsPlainText) {
  adapter("bash", "head -c 200000 /dev/zero | tr '\\0' '['; echo\n");
  ASSERT_TRUE(start_and_wait(intent("R", "A", "bash")));
  auto out = from("A", "native_stdout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["type"], "stdout");
  EXPECT_EQ(out[0]["data"], std::string(200000, '['));
}

// The reader's own buffers and the sanitizer's bookkeeping grow the peak by about 300 MiB whatever
// the line's length; a reader that held the whole line would add all of its half gigabyte.
TEST_F(AgentReaders, HalfAGigabyteWithoutLineFeedKeepsHeadAndTailInBoundedMemory) {
  adapter("bash",
          "head -c 536870912 /dev/zero | tr '\\0' 'a'; echo\n"
          "printf '{\"type\":\"provider_stop\",\"provider_status\":\"completed\"}\\n'\n");
  const uint64_t before = peak_rss();
  ASSERT_TRUE(start_and_wait(intent("R", "A", "bash"), kHeavyRunEndsWithin));
  const uint64_t growth = peak_rss() - before;
  auto out = from("A", "native_stdout");
  ASSERT_EQ(out.size(), 2u);
  const std::string& line = out[0]["data"].get_ref<const std::string&>();
  EXPECT_LE(line.size(), agents::kMaxLineBytes);
  EXPECT_GT(line.size(), agents::kMaxLineBytes / 2);
  EXPECT_NE(line.find(tool_output::kMarker), std::string::npos);
  EXPECT_EQ(line.front(), 'a');
  EXPECT_EQ(line.back(), 'a');
  EXPECT_EQ(out[1]["type"], "provider_stop");  // the stream went on after the long line
  EXPECT_LT(growth, uint64_t{512} << 20) << "peak memory grew by " << (growth >> 20) << " MiB";
}

// A process the adapter leaves behind holding standard error neither holds the run open nor ends
// with it: the run finalises and sends its exit while the grandchild waits, and the line the
// grandchild writes afterwards is still sent and journalled, folded into nothing.
TEST_F(AgentReaders, AGrandchildHoldingStandardErrorOutlivesTheRunAndItsLaterLinesArrive) {
  const auto go = dir / "go";
  const auto done = dir / "grandchild-done";
  // Bounded, so a grandchild whose test failed early does not wait for ever.
  adapter("bash",
          "(i=0; while [ ! -e '" + go.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.05; i=$((i+1)); done;"
          " [ -e '" + go.string() + "' ] || exit; echo 'written after the exit' >&2; touch '" + done.string() + "') &\n"
          "printf '{\"type\":\"provider_stop\",\"provider_status\":\"completed\"}\\n'\n");
  ASSERT_TRUE(start_and_wait(intent("R", "A", "bash")));
  ASSERT_EQ(types_for("A").back(), "exit");
  EXPECT_EQ(events_for("A").back()["status"], "completed");

  std::ofstream(go).put('\n');
  EXPECT_TRUE(test_support::eventually([&] { return std::filesystem::exists(done); })) << "the grandchild was ended";
  ASSERT_TRUE(test_support::eventually([&] { return !from("A", "native_stderr").empty(); }));
  const auto late = from("A", "native_stderr");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["data"], "written after the exit");
  EXPECT_EQ(types_for("A").back(), "stderr");  // after the exit, numbered on from it
  EXPECT_EQ(late[0]["stream_seq"], events_for("A")[types_for("A").size() - 2]["stream_seq"].get<int64_t>() + 1);

  bool journalled = false;
  for (const auto& row : journal("R"))
    journalled = journalled || (row.event_type == "stderr" && row.payload.find("written after the exit") != std::string::npos);
  EXPECT_TRUE(journalled);
  EXPECT_EQ(node_execution_data("A").dump().find("written after the exit"), std::string::npos);
}

// What the budget for output read after the child's exit counts a line as is what the store keeps
// of it: its event's journal payload (escaped, re-serialised, tool output bounded) and its raw
// line, plus the rest of their rows, which only the estimate holds.
TEST_F(AgentReaders, ALineCostsWhatTheStoreKeepsOfIt) {
  adapter("bash",
          "printf 'plain text\\n'\n"
          "head -c 100 /dev/zero | tr '\\0' '\\001'; echo\n"
          "printf '%s\\n' '{\"type\":\"message_delta\",   \"delta\": \"x\"}'\n"
          "printf '{\"type\":\"tool_result\",\"content\":\"'; head -c 300000 /dev/zero | tr '\\0' y; printf '\"}\\n'\n"
          "printf 'bad \\377 byte\\n'\n"
          "head -c 50 /dev/zero | tr '\\0' '\\001' >&2; echo >&2\n"
          "printf '{\"type\":\"provider_stop\",\"provider_status\":\"completed\"}\\n'\n");
  ASSERT_TRUE(start_and_wait(intent("R", "A", "bash")));
  auto texts = [&](const std::string& sql) {
    return store
        ->read([&](db::ReadTx& tx) -> Result<std::vector<std::string>> {
          auto statement = TRY(tx.conn().prepare(sql));
          std::vector<std::string> out;
          while (TRY(statement.step())) out.push_back(statement.text(0));
          return out;
        })
        .value();
  };
  size_t lines = 0;
  for (const auto& [stream, name] : {std::pair{process_stream::OutputStream::out, "stdout"},
                                     std::pair{process_stream::OutputStream::err, "stderr"}}) {
    const auto raw = texts("SELECT data FROM agent_events WHERE session_id = 'A' AND event_type = '" +
                           std::string(name) + "' ORDER BY id");
    const auto payloads = texts(
        "SELECT payload FROM agent_run_events WHERE run_id = 'R' AND json_extract(payload, '$.stream_source') = "
        "'native_" + std::string(name) + "' ORDER BY seq");
    ASSERT_EQ(raw.size(), payloads.size()) << name;
    for (size_t i = 0; i < raw.size(); ++i) {
      SCOPED_TRACE(raw[i].substr(0, 60));
      const size_t stored = payloads[i].size() + raw[i].size();
      const size_t cost = agents::stored_bytes_of_output_line(stream, raw[i]);
      EXPECT_LE(stored, cost);
      EXPECT_LE(cost, stored + 512);
    }
    lines += raw.size();
  }
  EXPECT_EQ(lines, 7u);
}

TEST_F(AgentReaders, ProviderFailuresAreMarkedOnTheProfile) {
  adapter("opencode",
          "printf '%s\\n' '{\"type\":\"provider_meta\",\"meta\":{\"provider_error_status\":401}}'\n"
          "printf '%s\\n' '{\"type\":\"provider_meta\",\"meta\":{\"opencode_model_provider\":\"openrouter\"}}'\n"
          "printf '%s\\n' '{\"type\":\"provider_meta\",\"meta\":{\"provider_error_status\":\"429\","
          "\"provider_error_message\":\"PAYMENT REQUIRED\"}}'\n"
          "printf '%s\\n' '{\"type\":\"provider_meta\",\"meta\":{\"provider_error_status\":\"+401\"}}'\n"
          "printf '%s\\n' '{\"type\":\"provider_meta\",\"meta\":{\"provider_error_status\":\"-401\"}}'\n");
  services.ensure_profile_ready = [](const app::AppHandle&, db::Store&, std::string_view id) {
    db::LoginProfile profile;
    profile.id = std::string(id);
    profile.provider = "opencode";
    return Result<db::LoginProfile>(profile);
  };
  services.resolve_credentials = [](const app::AppHandle&, db::Store&, std::string_view, const std::filesystem::path&) {
    agents::RunCredentials credentials;
    credentials.provider = "opencode";
    credentials.auth_type = "opencode_auth";
    return Result<agents::RunCredentials>(credentials);
  };
  std::vector<std::tuple<std::string, std::string, int>> marks;
  services.mark_provider_failure = [&](const app::AppHandle&, db::Store*, std::string_view profile, std::string_view provider,
                                       int status) -> Status {
    marks.emplace_back(profile, provider, status);
    return {};
  };
  auto in = intent("R", "A", "opencode");
  in.login_profile_id = "opencode-1";
  ASSERT_TRUE(start_and_wait(in));
  // Nothing before a provider is known; then 429 with a payment phrase as 402, and +401.
  using Mark = std::tuple<std::string, std::string, int>;
  EXPECT_EQ(marks, (std::vector<Mark>{{"opencode-1", "openrouter", 402}, {"opencode-1", "openrouter", 401}}));
}

// A line is an event only when it is one whole JSON object with a text "type"; anything else, however
// close, is a "stdout" event holding the line as it came.
TEST(AgentReadersLineEvent, OnlyAWholeObjectWithATextTypeIsParsed) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    Json parsed;  // null: the line stays text
  };
  const std::vector<Case> cases = {
      {R"({"type":"message_delta","delta":"x"})", Json{{"type", "message_delta"}, {"delta", "x"}}},
      {" \t{\"type\":\"a\",\"type\":\"b\"} ", Json{{"type", "b"}}},  // white space around; the last key wins
      {"\xEF\xBB\xBF{\"type\":\"a\"}", Json{{"type", "a"}}},          // a byte-order mark first
      {R"({"type":"a","stream_seq":7,"stream_source":"x"})", Json{{"type", "a"}}},  // the reader's own keys
      {R"({"type":"a")", nullptr},
      {R"({"type":"a"} {"type":"b"})", nullptr},
      {R"({"type":"a"},)", nullptr},
      {"{\"type\":\"a\0\"}"s, nullptr},
      {"{\"type\":\"a\"}\0"s, nullptr},
      {R"({"type":"a","x":nul})", nullptr},
      {R"({"type":["a"]})", nullptr},
      {R"(["type","a"])", nullptr},
  };
  for (const auto& c : cases) {
    const Json event = agents::stdout_line_event(c.line, 42, 3);
    EXPECT_EQ(event["stream_seq"], 3) << c.line;
    EXPECT_EQ(event["stream_source"], "native_stdout") << c.line;
    if (c.parsed.is_null()) {
      EXPECT_EQ(event, (Json{{"agent_id", 42}, {"data", c.line}, {"stream_seq", 3}, {"stream_source", "native_stdout"},
                             {"type", "stdout"}}))
          << c.line;
      continue;
    }
    Json own = event;
    own.erase("stream_seq"), own.erase("stream_source");
    EXPECT_EQ(own, c.parsed) << c.line;
  }
}

TEST(AgentReadersFailureStatus, ProviderCapabilityFailureTable) {
  auto meta_event = [](Json meta) { return Json{{"type", "provider_meta"}, {"meta", std::move(meta)}}; };
  struct Case {
    Json event;
    std::optional<int> status;
  };
  const std::vector<Case> cases = {
      {meta_event({{"provider_error_status", 401}}), 401},
      {meta_event({{"provider_error_status", "402"}}), 402},
      {meta_event({{"provider_error_status", 400}, {"provider_error_message", "Insufficient Balance left"}}), 402},
      {meta_event({{"provider_error_status", 429}, {"provider_error_message", "blocked_api_access"}}), 402},
      {meta_event({{"provider_error_status", 429}, {"provider_error_message", "slow down"}}), std::nullopt},
      {meta_event({{"provider_error_status", 429}}), std::nullopt},
      {meta_event({{"provider_error_status", 500}, {"provider_error_message", "payment required"}}), std::nullopt},
      {meta_event({{"provider_error_status", ""}}), std::nullopt},
      {meta_event({{"provider_error_status", "+"}}), std::nullopt},
      {meta_event({{"provider_error_status", "40 1"}}), std::nullopt},
      {meta_event({{"provider_error_status", -401}}), std::nullopt},
      {Json{{"type", "error"}, {"meta", {{"provider_error_status", 401}}}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agents::provider_capability_failure_status(c.event), c.status) << c.event.dump();
}

}  // namespace
