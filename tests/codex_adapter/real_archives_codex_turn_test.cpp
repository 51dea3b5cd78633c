// Whole turns of the built adapter against the real Codex program at its pinned version, offline:
// a Codex home whose config points at the tests' own Responses API stand-in, a TMPDIR of the test's
// own (else Codex cannot install its sandbox helper), and a worktree folder for the agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "scripts/script_harness.h"
#include "support/responses_model_server.h"
#include "support/temp_dir.h"
#include "codex_adapter/adapter_run.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

// A structured answer as the model writes it.
std::string structured_answer(const std::string& final_response, const Json& subject = nullptr, const Json& label = nullptr) {
  // All five keys are present, null where the caller gives nothing; the schema sent to the model
  // requires five fields as well.
  return common::to_compact(Json{{"final_response", final_response},
                                 {"commit_subject", subject},
                                 {"commit_body", nullptr},
                                 {"ai_label", label},
                                 {"thread_title", nullptr}});
}

// Plays whole turns: a test scripts the model server, writes its address into the Codex home, runs
// the adapter and reads the JSON lines it printed. The config must be written before the adapter
// starts. Codex home, TMPDIR and worktree are separate folders of one temporary folder.
class RealCodexTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip, failure;
    install_ = script_harness::real_install("codex", &skip, &failure);
    // Skipping or failing here keeps the test body from running without an installed Codex.
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(failure.empty()) << failure;
    for (const char* sub : {"home", "tmp", "work"}) fs::create_directories(dir_ / sub);
  }

  fs::path codex() const { return install_ / "bin/codex"; }
  fs::path home() const { return dir_ / "home"; }
  fs::path work() const { return dir_ / "work"; }

  // Puts the test's arguments after the common ones. Stdin stays open, so a test can still send
  // control lines to the running turn.
  std::unique_ptr<script_harness::ScriptChild> start(std::vector<std::string> args) {
    std::vector<std::string> argv = {QB_APP_PATH, "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", codex().string(),
                                     "--cwd", work().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<script_harness::ScriptChild>(
        argv,
        std::map<std::string, std::optional<std::string>>{{"CODEX_HOME", home().string()},
                                                          {"TMPDIR", (dir_ / "tmp").string()},
                                                          {"MOCK_API_KEY", "mock-key"},
                                                          {"OPENAI_API_KEY", std::nullopt},
                                                          {"CODEX_API_KEY", std::nullopt},
                                                          {"QUILLBAY_MCP_URL", std::nullopt},
                                                          {"MCP_SERVER_URL", std::nullopt}},
        work());
  }

  // Waits for the exit first, so the lines and stderr are those of the finished run.
  static AdapterRun finish(script_harness::ScriptChild& child) {
    AdapterRun run;
    run.exit_code = child.wait();
    for (const auto& line : child.lines()) {
      auto parsed = common::parse_json(line);
      EXPECT_TRUE(parsed && parsed->is_object()) << line;
      // A line that is no JSON fails the test but does not stop it. It is left out of the run, so
      // positions count parsed lines.
      if (parsed) run.lines.push_back(*parsed);
    }
    run.err = child.stderr_text();
    return run;
  }

  // For turns without control messages: stdin is closed before the wait, so the adapter sees its
  // end at once.
  AdapterRun adapter(std::vector<std::string> args) {
    auto child = start(std::move(args));
    child->close_stdin();
    return finish(*child);
  }

  fs::path install_;
  test_support::TempDir dir_;
};

TEST_F(RealCodexTurn, ACommandThenAStreamedStructuredAnswer) {
  // The quotes, the backslash and the multi-byte check mark are there on purpose. Inside the JSON
  // answer they are escaped or several bytes long, so a piece of the stream can end in the middle
  // of one.
  const std::string answer = structured_answer("Wrote \"agent.txt\" with a \\ and ✓.", "feat: add agent file", "Agent file written");
  // One entry per request: the first makes Codex run a command, the second is the answer it gets
  // after reporting the command's output.
  test_support::ResponsesModelServer model(
      Json::array({Json{{"items", Json::array({Json{{"exec", "echo from-agent > agent.txt"}}})}},
                   Json{{"chunk", 5}, {"items", Json::array({Json{{"say", answer}}})}}}));
  model.write_codex_config(home());
  // The words after the options form the prompt; the request checked at the end holds them as
  // "write the file".
  AdapterRun run = adapter({"--model", "mock-model", "--node-id", "N", "--permission-mode", "full-access", "write", "the", "file"});
  ASSERT_EQ(run.exit_code, 0) << run.dump();
  EXPECT_TRUE(fs::exists(work() / "agent.txt"));

  // The lines in their order.
  size_t at = 0;
  // Each search starts after the line found before, so the kinds must come in this order, while
  // other lines may stand between them. The three provider_meta entries therefore match three
  // different lines.
  for (const char* kind : {"trace:adapter_started", "trace:codex_environment", "trace:codex_account_read", "provider_meta",
                           "session", "trace:thread_ready", "tool_use", "tool_result", "message_delta", "message_completed",
                           "provider_meta", "trace:turn_completed", "provider_meta", "provider_stop"}) {
    size_t next = run.find(kind, at);
    // find gives the number of lines when nothing matches, so this also guards the next step from
    // going past the end.
    ASSERT_LT(next, run.lines.size()) << kind << " after line " << at << "\n" << run.dump();
    at = next + 1;
  }
  EXPECT_EQ(at, run.lines.size()) << "provider_stop is the last line";
  EXPECT_EQ(run.lines[0]["details"], (Json{{"cwd", work().string()}, {"node_id", "N"}}));
  // The exact number of fields, here and for the thread's meta below, so a field added or dropped
  // shows up.
  EXPECT_EQ(run.first("trace:codex_environment")["details"].size(), 15u);
  EXPECT_EQ(run.first("trace:codex_environment")["details"]["codex_version"]["output_excerpt"], "codex-cli 0.144.1");

  const Json thread_meta = run.first("provider_meta")["meta"];
  EXPECT_EQ(thread_meta.size(), 17u);
  EXPECT_EQ(thread_meta["provider_thread_strategy"], "fresh_thread");
  EXPECT_EQ(thread_meta["provider_run_mode"], "full-access");
  // Kept to show that the session line and the final stop name the same thread as the meta.
  const std::string thread = thread_meta["provider_thread_id"];
  EXPECT_EQ(run.first("session"), (Json{{"provider", "codex"}, {"session_id", thread}, {"transport", "app_server"}, {"type", "session"}}));

  EXPECT_EQ(run.first("tool_use")["name"], "commandExecution");
  EXPECT_EQ(run.first("tool_result")["toolName"], "commandExecution");
  EXPECT_EQ(run.first("tool_result")["status"], "completed");

  const std::string final_response = "Wrote \"agent.txt\" with a \\ and ✓.";
  std::string streamed;
  // Joined, the deltas must give the response text alone, without the JSON around it and with its
  // escapes resolved.
  for (const Json& delta : run.all("message_delta")) streamed += delta["delta"].get<std::string>();
  EXPECT_EQ(streamed, final_response);
  // More than three pieces show that the text was streamed and not sent as one delta at the end.
  EXPECT_GT(run.all("message_delta").size(), 3u);
  EXPECT_EQ(run.first("message_completed")["content"], final_response);
  EXPECT_FALSE(run.all("usage").empty());

  const auto metas = run.all("provider_meta");
  bool structured_seen = false;
  // Several metas are printed, and the one with the structured fields is told by its
  // commit_subject. Its whole content is compared, which also shows that the null commit_body and
  // thread_title are left out.
  for (const Json& meta : metas)
    if (meta["meta"].contains("commit_subject")) {
      structured_seen = true;
      EXPECT_EQ(meta["meta"], (Json{{"ai_label", "Agent file written"}, {"commit_subject", "feat: add agent file"}}));
    }
  EXPECT_TRUE(structured_seen);
  // The last meta is the one that sums up the stream, just before the stop.
  const Json stream_meta = metas.back()["meta"];
  EXPECT_GT(stream_meta["provider_stream"]["delta_count"].get<int>(), 3);
  EXPECT_TRUE(stream_meta["provider_stream"]["first_delta_ts"].is_number());
  EXPECT_FALSE(metas.back().contains("timestamp"));
  EXPECT_EQ(stream_meta["provider_thread_strategy"], "fresh_thread");

  const Json stop = run.lines.back();
  EXPECT_EQ(stop["provider_stop_reason"], "end_turn");
  EXPECT_EQ(stop["provider_status"], "completed");
  EXPECT_EQ(stop["final_content"], final_response);
  EXPECT_EQ(stop["provider_thread_id"], thread);

  // The model was asked for the structured result, and saw the command's output.
  auto bodies = model.request_bodies();
  // One request for the command and one after its output. The size is checked before the bodies
  // are read.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["text"]["format"]["type"], "json_schema");
  EXPECT_EQ(bodies[0]["text"]["format"]["schema"]["required"].size(), 5u);
  EXPECT_NE(test_support::request_text(bodies[0]).find("write the file"), std::string::npos);
}

// Runs four turns in one Codex home: a fresh thread, a resume of it, a fork from its first turn,
// and a resume without a thread id, which must fail.
TEST_F(RealCodexTurn, ResumeAndForkReuseTheProviderThread) {
  // A single reply is scripted, and the three turns that reach the model are all expected to
  // succeed with it.
  test_support::ResponsesModelServer model(Json::array({Json{{"items", Json::array({Json{{"say", structured_answer("turn one")}}})}}}));
  model.write_codex_config(home());
  AdapterRun first = adapter({"--model", "mock-model", "first"});
  ASSERT_EQ(first.exit_code, 0) << first.dump();
  const std::string thread = first.first("session")["session_id"];
  // The stop line carries the turn id that the fork needs as its target.
  const std::string turn = first.lines.back()["provider_turn_id"];

  AdapterRun resumed = adapter({"--model", "mock-model", "--provider-thread-strategy", "resume", "--provider-thread-id", thread, "second"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.dump();
  EXPECT_EQ(resumed.first("session")["session_id"], thread);
  EXPECT_EQ(resumed.first("provider_meta")["meta"]["provider_thread_resume_enabled"], true);
  EXPECT_EQ(resumed.first("provider_meta")["meta"]["provider_thread_strategy"], "resume");
  ASSERT_EQ(model.request_bodies().size(), 2u);
  // The second request holds the prompt of the first turn, so the thread was really continued and
  // not merely given the same id.
  EXPECT_NE(test_support::request_text(model.request_bodies()[1]).find("first"), std::string::npos)
      << "the resumed thread carries the earlier turn";

  AdapterRun forked = adapter({"--model", "mock-model", "--provider-thread-strategy", "fork_at_turn", "--source-provider-thread-id",
                        thread, "--target-provider-turn-id", turn, "third"});
  ASSERT_EQ(forked.exit_code, 0) << forked.dump();
  const Json fork_meta = forked.first("provider_meta")["meta"];
  const std::string fork_thread = forked.first("session")["session_id"];
  // A fork gets an id of its own, and the meta names both the new thread and its source.
  EXPECT_NE(fork_thread, thread);
  EXPECT_EQ(fork_meta["provider_forked_thread_id"], fork_thread);
  EXPECT_EQ(fork_meta["provider_source_thread_id"], thread);
  EXPECT_EQ(fork_meta["provider_thread_resume_enabled"], false);

  // Counted before the failing run, so the last check can show that it never asked the model.
  const size_t requests_before = model.request_bodies().size();
  // The strategy is recognised despite its leading blank and capital letter. Read as unknown, it
  // would not give the error for a missing source thread.
  AdapterRun missing = adapter({"--model", "mock-model", "--provider-thread-strategy", " Resume", "fourth"});
  EXPECT_EQ(missing.exit_code, 1);
  ASSERT_GE(missing.lines.size(), 3u) << missing.dump();
  // The last three lines have fixed places: the meta with the reason code, the text for the user,
  // the stop. The check above for at least three lines keeps n - 3 from wrapping around.
  const size_t n = missing.lines.size();
  EXPECT_EQ(AdapterRun::kind(missing.lines[n - 3]), "provider_meta");
  EXPECT_EQ(missing.lines[n - 3]["meta"]["provider_fallback_reason_code"], "provider_source_thread_missing");
  EXPECT_EQ(missing.lines[n - 2]["content"],
            "Codex could not resume the provider thread because Quillbay did not have a source provider thread id for the "
            "parent node.");
  EXPECT_EQ(missing.lines[n - 1]["provider_stop_reason"], "provider_source_thread_missing");
  EXPECT_EQ(missing.lines[n - 1]["provider_status"], "failed");
  EXPECT_TRUE(missing.all("session").empty());
  // The reader gets the specific explanation and not the general failure text.
  EXPECT_FALSE(missing.has_content("Codex adapter failed:"));
  EXPECT_EQ(model.request_bodies().size(), requests_before);
}

// No config and no login are written, so the turn must end before a thread is opened, with a text
// that tells how to sign in.
TEST_F(RealCodexTurn, AnEmptyCodexHomeAsksForTheFileBackedSignIn) {
  AdapterRun run = adapter({"--model", "gpt-5.4", "hello"});
  EXPECT_EQ(run.exit_code, 1);
  // Guards the index size() - 2 below, which would wrap around with fewer lines.
  ASSERT_GE(run.lines.size(), 2u) << run.dump();
  const Json account = run.first("trace:codex_account_read")["details"];
  EXPECT_EQ(account, (Json{{"account", nullptr}, {"requiresOpenaiAuth", true}}));
  const Json probe = run.first("trace:codex_login_status_probe")["details"];
  // The account is null above, and the login probe confirms it in Codex's own words.
  EXPECT_EQ(probe["ok"], false);
  EXPECT_NE(probe["output_excerpt"].get<std::string>().find("Not logged in"), std::string::npos) << probe.dump();
  const std::string h = home().string();
  // The error stands directly before the closing provider_stop.
  const Json error = run.lines[run.lines.size() - 2];
  EXPECT_EQ(error["provider_error_code"], "codex_auth_missing");
  EXPECT_EQ(error["content"], "Codex adapter failed: Codex authentication is missing in Quillbay's app-server environment. CODEX_HOME is " +
                                  h + ", and " + h + "/auth.json is missing. Run `CODEX_HOME=" + h +
                                  " codex -c 'cli_auth_credentials_store=\"file\"' login --device-auth` in a terminal to "
                                  "create file-backed Codex auth, then retry from Quillbay.");
  EXPECT_EQ(run.lines.back()["type"], "provider_stop");
  EXPECT_TRUE(run.all("session").empty());
  EXPECT_TRUE(run.all("trace:thread_ready").empty());
}

// A folder this test may write but the sandbox may not: outside the worktree and outside the
// temporary folders, which the sandbox leaves writable (/tmp, TMPDIR). The build folder serves
// unless the checkout itself lies under one of those; then a system folder for lasting temporary
// files does.
fs::path folder_outside_the_sandbox(const fs::path& test_dir) {
  // Compares whole path components after resolving links. "/tmp/a" lies under "/tmp" because all
  // parts of "/tmp" match, while "/tmpx" does not. A folder counts as lying under itself.
  auto under = [](const fs::path& path, const fs::path& dir) {
    const fs::path p = fs::weakly_canonical(path), d = fs::weakly_canonical(dir);
    auto [d_end, p_end] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
    return d_end == d.end();
  };
  // The test folder is listed because the TMPDIR given to Codex lies in it.
  std::vector<fs::path> writable_by_sandbox{"/tmp", test_dir};
  // The TMPDIR of the test process, which may differ from the one given to Codex. Unset or empty
  // adds nothing.
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir) writable_by_sandbox.emplace_back(tmpdir);
  for (const fs::path& candidate : {fs::current_path(), fs::path("/var/tmp"), fs::path("/dev/shm")}) {
    if (std::any_of(writable_by_sandbox.begin(), writable_by_sandbox.end(),
                    [&](const fs::path& dir) { return under(candidate, dir); }))
      continue;
    // The first writable candidate wins, so the working folder is preferred to the system ones.
    if (::access(candidate.c_str(), W_OK) == 0) return candidate;
  }
  // An empty path says that no candidate fits; the caller checks for it.
  return {};
}

TEST_F(RealCodexTurn, FullyIsolatedDeclinesEscalationAndKeepsWritesInTheWorktree) {
  const fs::path base = folder_outside_the_sandbox(dir_.path());
  ASSERT_FALSE(base.empty()) << "no folder outside the sandbox's writable ones";
  // The process id keeps runs at the same time from sharing, and removing, one folder.
  const fs::path outside = base / ("sandbox-outside-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  // Removes the folder in its destructor, because a failed ASSERT returns early and would leave it
  // behind outside the temporary folder.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{outside};
  // Three requests: a write outside that asks for escalation, then a command that writes outside
  // and inside without asking, then the answer.
  test_support::ResponsesModelServer model(Json::array(
      {Json{{"items", Json::array({Json{{"exec", "echo x > " + (outside / "escalated.txt").string()}, {"escalate", "need it"}}})}},
       Json{{"items", Json::array({Json{{"exec", "echo y > " + (outside / "plain.txt").string() + "; echo z > inside.txt"}}})}},
       Json{{"items", Json::array({Json{{"say", structured_answer("done")}}})}}}));
  model.write_codex_config(home());
  AdapterRun run = adapter({"--model", "mock-model", "--permission-mode", "fully-isolated", "try"});
  // A declined command does not fail the turn; the model goes on and ends it normally.
  ASSERT_EQ(run.exit_code, 0) << run.dump();
  const auto results = run.all("tool_result");
  ASSERT_EQ(results.size(), 2u) << run.dump();
  EXPECT_EQ(results[0]["status"], "declined");
  EXPECT_EQ(run.lines.back()["provider_stop_reason"], "end_turn");
  // The status alone would not prove that nothing ran, so the files themselves are checked.
  EXPECT_FALSE(fs::exists(outside / "escalated.txt"));
  EXPECT_FALSE(fs::exists(outside / "plain.txt"));
  // The second command joins its writes with ";", so the inner one runs even after the outer one
  // is refused. This shows that the sandbox limits the command instead of blocking it.
  EXPECT_TRUE(fs::exists(work() / "inside.txt"));
  EXPECT_EQ(run.first("provider_meta")["meta"]["provider_run_mode"], "fully-isolated");
}

// The model server answers with status 400, and its message must come through to the error line
// and the stop.
TEST_F(RealCodexTurn, AModelErrorFailsTheTurnWithTheProvidersText) {
  test_support::ResponsesModelServer model(Json::array({Json{{"status", 400}, {"message", "Unauthorized: bad key"}}}));
  model.write_codex_config(home());
  AdapterRun run = adapter({"--model", "mock-model", "--raw-events", "hello"});
  EXPECT_EQ(run.exit_code, 1) << run.dump();
  const Json error = run.first("error");
  ASSERT_TRUE(error.is_object()) << run.dump();
  EXPECT_NE(error["content"].get<std::string>().find("Unauthorized: bad key"), std::string::npos);
  EXPECT_EQ(error["content"].get<std::string>().find("codexErrorInfo"), std::string::npos) << "the text, not the params";
  const size_t error_at = run.find("error");
  // The meta with the error code is read from the line before, so the error must not be the first
  // line.
  ASSERT_GT(error_at, 0u);
  EXPECT_EQ(run.lines[error_at - 1]["meta"]["provider_error_code"], "auth_error");
  const Json stop = run.lines.back();
  EXPECT_EQ(stop["provider_stop_reason"], "error");
  EXPECT_EQ(stop["provider_status"], "failed");
  // The stop repeats the error's text, so a reader of the last line alone still learns the cause.
  EXPECT_EQ(stop["final_content"], error["content"]);

  // Raw events: one per notification outside the handled set, turn/completed among them.
  std::set<std::string> raw;
  // A set, since one method may be notified several times and only its presence matters here.
  for (const Json& event : run.all("codex_event")) raw.insert(event["method"].get<std::string>());
  EXPECT_TRUE(raw.contains("turn/completed"));
  EXPECT_TRUE(raw.contains("thread/status/changed"));
  // Notifications that the adapter turns into lines of its own are not passed on a second time in
  // raw form.
  EXPECT_FALSE(raw.contains("item/started"));
  EXPECT_FALSE(raw.contains("error"));
  // The first raw event after thread_ready comes before turn_completed, so events are passed on
  // during the turn and not gathered until its end.
  EXPECT_LT(run.find("codex_event", run.find("trace:thread_ready")), run.find("trace:turn_completed"));
}

// Four artifacts cover the outcomes: a file that is attached, a web address and a missing file
// that are skipped and reported, and a text file that is no image and counts as neither.
TEST_F(RealCodexTurn, SelectedImagesReachTheModel) {
  // A real 1×1 PNG: Codex decodes images and leaves out ones it cannot read.
  const std::string png_base64 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  const std::string png = *common::base64::decode(png_base64);
  std::ofstream(work() / "shot.png", std::ios::binary) << png;
  std::ofstream(work() / "notes.txt") << "not an image";
  test_support::ResponsesModelServer model(Json::array({Json{{"items", Json::array({Json{{"say", structured_answer("seen")}}})}}}));
  model.write_codex_config(home());
  // shot.png and notes.txt are named relative to the worktree, where they were written above.
  const Json artifacts = Json::array({Json{{"mimeType", "image/png"}, {"path", "shot.png"}},
                                      Json{{"kind", "image"}, {"url", "https://127.0.0.1:1/never-fetched.png"}},
                                      Json{{"mimeType", "text/plain"}, {"path", "notes.txt"}},
                                      Json{{"kind", "screenshot"}, {"id", "gone"}, {"path", "missing.png"}}});
  AdapterRun run = adapter({"--model", "mock-model", "--input-artifacts-json", common::to_compact(artifacts), "look"});
  ASSERT_EQ(run.exit_code, 0) << run.dump();
  // One image is sent and two are skipped. The text file is in neither number, so they add up to
  // three of the four artifacts.
  EXPECT_EQ(run.first("trace:turn_input_prepared")["details"], (Json{{"image_input_count", 1}, {"skipped_image_input_count", 2}}));
  const Json skipped_trace = run.first("trace:image_input_artifacts_skipped")["details"];
  EXPECT_EQ(skipped_trace["count"], 2);
  // The skipped ones keep the order of the input: first the web address, then the missing file,
  // which is labelled with its id.
  EXPECT_EQ(skipped_trace["artifacts"][0]["url"], "https://127.0.0.1:1/never-fetched.png");
  EXPECT_EQ(skipped_trace["artifacts"][1]["label"], "gone");
  Json skipped = run.first("tool_result");
  // The time differs from run to run, so it is removed before the whole record is compared.
  skipped.erase("timestamp");
  EXPECT_EQ(skipped, (Json{{"isError", false}, {"toolName", "image_context"},
                           {"toolOutput", "2 selected image artifacts could not be attached as model input."},
                           {"toolUseId", "image_context_skipped"}, {"type", "tool_result"}}));
  ASSERT_EQ(model.request_bodies().size(), 1u);
  const std::string seen = test_support::request_text(model.request_bodies()[0]);
  // The image travels inside the request as a data URL with the bytes of the file unchanged.
  EXPECT_NE(seen.find("data:image/png;base64," + png_base64), std::string::npos) << seen.substr(0, 2000);
  // A web address would make the app-server refuse the turn: it is reported, not sent (nor fetched).
  EXPECT_EQ(common::to_compact(model.request_bodies()[0]).find("never-fetched"), std::string::npos);
  // The content of the text file must not slip into the request either.
  EXPECT_EQ(seen.find("not an image"), std::string::npos);
}

TEST_F(RealCodexTurn, ASteerDuringTheTurnReachesTheModel) {
  // The first reply is held back for 3000 ms, which leaves time for the steering line to arrive
  // while the turn is still running. The second reply is for the request that follows the steer.
  test_support::ResponsesModelServer model(
      Json::array({Json{{"delay_ms", 3000}, {"items", Json::array({Json{{"say", structured_answer("first answer")}}})}},
                   Json{{"items", Json::array({Json{{"say", structured_answer("steered answer")}}})}}}));
  model.write_codex_config(home());
  // Uses start() and not adapter(), because adapter() closes stdin before anything could be
  // written.
  auto child = start({"--model", "mock-model", "start slowly"});
  // Sent at once, so the line waits in the pipe until the turn is running and steerable.
  child->write_line("{");
  // The blanks around "go" are trimmed, so the model sees it as a line of its own. The key 7 comes
  // back in the acknowledgement.
  child->write_line(R"({"content":"  go  ","control_type":"steer","idempotency_key":7,"type":"steer_agent_run"})");
  // Nothing is left of this content after trimming, so it is refused with an error instead of
  // being sent.
  child->write_line(R"({"content":"   ","control_type":"steer","idempotency_key":8})");
  // Another control type is ignored without an answer. The four lines thus give one
  // acknowledgement and two failures.
  child->write_line(R"({"content":"ignored","control_type":"stop","type":"steer"})");
  AdapterRun run = finish(*child);
  ASSERT_EQ(run.exit_code, 0) << run.dump();
  const std::string thread = run.first("session")["session_id"];
  const std::string turn = run.lines.back()["provider_turn_id"];
  Json ack = run.first("provider_steer_ack");
  // Checked before the timestamp is read and erased, as there may be no such line.
  ASSERT_TRUE(ack.is_object()) << run.dump();
  EXPECT_TRUE(ack["timestamp"].is_number_integer());
  ack.erase("timestamp");
  EXPECT_EQ(ack, (Json{{"idempotency_key", 7}, {"provider_thread_id", thread}, {"provider_turn_id", turn}, {"type", "provider_steer_ack"}}));
  auto failures = run.all("provider_steer_failed");
  // The failures come in the order of the lines sent: the broken JSON first, then the empty
  // content.
  ASSERT_EQ(failures.size(), 2u) << run.dump();
  EXPECT_EQ(failures[0]["error"], "Invalid control message JSON.");
  EXPECT_EQ(failures[1]["error"], "Steering message cannot be empty.");
  EXPECT_EQ(run.all("provider_steer_ack").size(), 1u);

  auto bodies = model.request_bodies();
  ASSERT_EQ(bodies.size(), 2u) << "the steer made the model answer again";
  // The first request went out before the steer and lacks it; the second one carries it.
  EXPECT_EQ(test_support::request_text(bodies[0]).find("\ngo\n"), std::string::npos);
  EXPECT_NE(test_support::request_text(bodies[1]).find("\ngo\n"), std::string::npos) << test_support::request_text(bodies[1]);
  // The stop holds the answer given after the steer, not the first one.
  EXPECT_EQ(run.lines.back()["final_content"], "steered answer");
}

}  // namespace
