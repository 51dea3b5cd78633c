// The session telemetry and settings-document commands, driven through the command table with a
// real store managed by the application handle.
#include <limits>

#include "commands/page_commands.h"
#include "ipc/command_registry.h"
#include "settings/session_log.h"
#include "support/run_command.h"
#include "support/store_fixture.h"
#include "support/test_app.h"

namespace {

using command_registry::OrderedJson;
using command_registry::Payload;
using command_registry::Reply;

// Runs commands by name through a command table against a real store, then reads the rows back
// with SQL, so that both the reply and what was stored are checked. SetUp builds an application
// handle for each test, gives it the store and registers the settings commands; call then runs one
// command to its end, and ok also expects it to succeed. Time comes from the fixture's clock, so a
// test moves it with set_now before the call whose timestamp it checks. The identity test at the
// end stands apart: it starts the harness twice over one data directory and compares the replies.
class TelemetryCommands : public test_support::StoreFixture {
 public:
  static constexpr int64_t kStart = kStartSeconds;

  // The base set-up runs first because the lines after it use the fixture's store and directory.
  // The handle is an optional since its options depend on that directory and so are not ready when
  // the members are constructed.
  void SetUp() override {
    StoreFixture::SetUp();
    app::AppOptions options;
    options.dirs = platform::app_dirs_under(dir.path());
    options.worker_threads = 1;
    app.emplace(std::move(options));
    app->manage(store);
    page_commands::register_settings_commands(table);
  }

  void set_now(int64_t unix_seconds) { clock->set_unix_seconds(unix_seconds); }

  // A refused command comes back in the Reply and does not fail the test here, which lets tests of
  // refusals read error().
  Reply call(std::string_view name, const std::string& args = "{}") {
    auto payload = Payload::parse(args);
    EXPECT_TRUE(payload);
    return command_registry::invoke_and_wait(table, *app, name, *payload);
  }

  // A failed command is recorded as a test failure and answered with a null value, so the test
  // goes on. Null is also a normal answer of some commands; the recorded failure tells the two
  // apart.
  OrderedJson ok(std::string_view name, const std::string& args = "{}") {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : OrderedJson();
  }

  int64_t session_rows() { return integer("SELECT COUNT(*) FROM session_status"); }

  std::optional<app::AppHandle> app;
  command_registry::CommandTable table;
};

TEST_F(TelemetryCommands, KvGetNeverCreatesASessionAndKvSetKeepsCreatedAt) {
  // Both reads answer null for an unknown session, and the row count then shows that asking did
  // not create one.
  EXPECT_EQ(ok("kv_get", R"({"sessionId":"s","key":"k"})"), nullptr);
  EXPECT_EQ(ok("get_session_snapshot", R"({"sessionId":"s"})"), nullptr);
  EXPECT_EQ(session_rows(), 0);

  EXPECT_EQ(ok("kv_set", R"({"sessionId":"s","key":"k","value":"one"})"), nullptr);
  set_now(kStart + 5);
  ok("kv_set", R"({"sessionId":"s","key":"k","value":"two"})");
  EXPECT_EQ(ok("kv_get", R"({"sessionId":"s","key":"k"})"), "two");
  // The expected text is rows:created:updated. One row means the second kv_set replaced the value
  // in place; created_at keeps the first time and updated_at moves 5 seconds on.
  EXPECT_EQ(text("SELECT COUNT(*) || ':' || MIN(created_at) || ':' || MAX(updated_at) FROM session_kv"),
            "1:" + std::to_string(kStart) + ":" + std::to_string(kStart + 5));

  // A session that only had kv_set: running, nothing completed, no paths, no events.
  EXPECT_EQ(ok("get_session_snapshot", R"({"sessionId":"s"})").dump(),
            R"({"sessionId":"s","status":"running","createdAt":)" + std::to_string(kStart) +
                R"(,"completedAt":null,"worktreePath":null,"repoPath":null,"events":[]})");
}

TEST_F(TelemetryCommands, SnapshotEventsComeByTimeThenLoggingOrder) {
  // The clock goes forward first and back afterwards, so logging order (late-1, late-2, stderr)
  // differs from time order. The two events of the same second must keep their logging order, and
  // the one of session "other" must not appear.
  set_now(kStart + 10);
  ASSERT_TRUE(settings::log_event(*store, "s", "stdout", "late-1"));
  ASSERT_TRUE(settings::log_event(*store, "s", "stdout", "late-2"));
  set_now(kStart);
  ASSERT_TRUE(settings::log_event(*store, "s", "stderr", "{\"not\":\"parsed\"}"));
  ASSERT_TRUE(settings::log_event(*store, "other", "stdout", "elsewhere"));
  auto snapshot = ok("get_session_snapshot", R"({"sessionId":"s"})");
  std::vector<std::string> data;
  for (const auto& e : snapshot["events"]) data.push_back(e["data"]);
  EXPECT_EQ(data, (std::vector<std::string>{"{\"not\":\"parsed\"}", "late-1", "late-2"}));
  EXPECT_EQ(snapshot["events"][0].dump(),
            R"({"eventType":"stderr","data":"{\"not\":\"parsed\"}","timestamp":)" + std::to_string(kStart) + "}");
  // The session dates from its first logged event, at kStart + 10; the event logged later with an
  // earlier time does not move it.
  EXPECT_EQ(snapshot["createdAt"], kStart + 10);
}

TEST_F(TelemetryCommands, ToolCallDurationIsClampedAndSaturates) {
  const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
  // Seconds become milliseconds: 10 to 12 gives 2000, and an end before the start gives 0. From 0
  // to max the multiplication by 1000 would overflow, and from min to max already the subtraction,
  // so both stay at max; max to min would overflow downwards and gives 0.
  const struct {
    int64_t started, completed, duration_ms;
  } cases[] = {{10, 12, 2000}, {10, 9, 0}, {10, 10, 0}, {0, max, max}, {min, max, max}, {max, min, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.started << " -> " << c.completed);
    // The parameters text "{x" is not JSON and must be stored as sent. The result and error are
    // left out, so their columns must be NULL.
    auto id = ok("record_tool_call", R"({"sessionId":"s","name":"grep","parameters":"{x","startedAt":)" +
                                         std::to_string(c.started) + R"(,"completedAt":)" +
                                         std::to_string(c.completed) + "}");
    ASSERT_TRUE(id.is_number_integer());
    // Rows of earlier cases stay in the table, so each check selects by the id just returned.
    const std::string where = " FROM tool_calls WHERE id = " + std::to_string(id.get<int64_t>());
    EXPECT_EQ(integer("SELECT duration_ms" + where), c.duration_ms);
    EXPECT_EQ(integer("SELECT started_at" + where), c.started);
    EXPECT_EQ(text("SELECT parameters" + where), "{x");
    EXPECT_EQ(text("SELECT result IS NULL AND error IS NULL" + where), "1");
  }
}

TEST_F(TelemetryCommands, AddMessageStoresNullMetadataAndUnsynced) {
  auto first = ok("add_message", R"({"sessionId":"","role":"user","content":"hi"})");
  auto second = ok("add_message", R"({"sessionId":"","role":"user","content":"again","metadata":"m"})");
  EXPECT_EQ(second.get<int64_t>(), first.get<int64_t>() + 1);
  // In SQL, joining NULL to a text gives NULL, so COALESCE turns a missing metadata into a word
  // that can be compared.
  EXPECT_EQ(text("SELECT COALESCE(metadata, 'NULL') || ':' || synced FROM local_messages WHERE id = " +
                 std::to_string(first.get<int64_t>())),
            "NULL:0");
  EXPECT_EQ(text("SELECT status FROM session_status WHERE session_id = ''"), "running") << "empty ids are sessions";
}

TEST_F(TelemetryCommands, UpdateSessionStatusAndCreateSessionDb) {
  ok("update_session_status", R"({"sessionId":"s","status":"completed"})");
  // Going back to running a minute later changes the status but keeps the completion time of the
  // first update.
  set_now(kStart + 60);
  ok("update_session_status", R"({"sessionId":"s","status":"running"})");
  auto snapshot = ok("get_session_snapshot", R"({"sessionId":"s"})");
  EXPECT_EQ(snapshot["status"], "running");
  EXPECT_EQ(snapshot["completedAt"], kStart);

  auto path = ok("create_session_db", R"({"sessionId":"t"})");
  // Repeating the call gives the same path and adds no row: the two sessions counted below are "s"
  // and "t".
  EXPECT_EQ(ok("create_session_db", R"({"sessionId":"t"})"), path);
  EXPECT_EQ(path, (dir.path() / "telemetry.db").string());
  EXPECT_EQ(session_rows(), 2);
}

TEST_F(TelemetryCommands, SettingsDocumentsAreCheckedAndStoredVerbatim) {
  const struct {
    const char* save;
    const char* get;
    const char* key;
    const char* invalid;
    const char* not_array;
  } docs[] = {
      {"save_default_prompt_overrides", "get_default_prompt_overrides", "promptsJson",
       "Invalid default prompt overrides JSON: ", "Default prompt overrides JSON must be an array."},
      {"save_orchestration_user_templates", "get_orchestration_user_templates", "templatesJson",
       "Invalid orchestration templates JSON: ", "Orchestration templates JSON must be an array."},
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d.save);
    EXPECT_EQ(ok(d.get), nullptr);
    // The document travels as a string inside the arguments, and dump escapes its quotes, so
    // broken JSON in it still makes a readable request.
    auto save = [&](const std::string& text) {
      return call(d.save, OrderedJson{{d.key, text}}.dump());
    };
    ASSERT_TRUE(save(" [ {\"a\": 1} ] "));
    // "[] x" is a whole array followed by more text, so a reader that stopped at the first value
    // would wrongly accept it.
    for (const char* bad : {"not json", "[] x", ""}) {
      auto r = save(bad);
      ASSERT_FALSE(r) << bad;
      EXPECT_TRUE(r.error().starts_with(d.invalid)) << r.error();
      EXPECT_GT(r.error().size(), std::string(d.invalid).size()) << "the reader's message follows";
    }
    // "{}" is readable JSON of the wrong kind, so the reply is the fixed sentence with no reader's
    // message after it.
    EXPECT_EQ(save("{}").error(), d.not_array);
    EXPECT_EQ(ok(d.get), " [ {\"a\": 1} ] ") << "kept as sent after refusals";
    ASSERT_TRUE(save("[]"));
    EXPECT_EQ(ok(d.get), "[]");
  }
}

TEST_F(TelemetryCommands, ArgumentsAndStateErrorsComeFromTheDispatch) {
  // The missing argument is refused before anything is written, which the row count of 0 confirms.
  auto missing = call("kv_set", R"({"sessionId":"s","key":"k"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `value` for command `kv_set`: command kv_set missing required key value");
  EXPECT_EQ(session_rows(), 0);

  // This handle is never given a store, so the same table and valid arguments fail on the missing
  // state.
  app::AppHandle bare = test_support::make_test_app(dir.path());
  auto r = command_registry::invoke_and_wait(table, bare, "kv_get", Payload::parse(R"({"sessionId":"s","key":"k"})").value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "state not managed for field `telemetry` on command `kv_get`. You must call `.manage()` before using "
            "this command");
}

}  // namespace

namespace {

// The identity command through the headless harness: each run is a fresh process opening the same
// data directory, as two starts of the application would.
TEST(LocalIdentityCommand, RepliesTheSameIdsAcrossRestarts) {
  test_support::TempDir dir;
  auto run = [&] {
    // HOME and the log directory point into the temporary directory, so a run leaves the user's
    // own files alone.
    auto r = test_support::run_command(
        {QB_INVOKE_PATH, "--data-dir", (dir / "data").string(), "get_local_identity", "{}"}, {},
        {{"HOME", dir.path().string()}, {"QUILLBAY_LOG_DIR", (dir / "logs").string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto reply = common::parse_json(r.out);
    EXPECT_TRUE(reply) << r.out;
    return reply ? *reply : common::Json();
  };
  auto first = run();
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(first["localUserId"].is_string());
  EXPECT_TRUE(first["localDeviceId"].is_string());
  // The whole reply is compared, so a new user id or a new device id in the second process fails
  // the test.
  EXPECT_EQ(run(), first);
}

}  // namespace
