/*
 * Drives commands through the registry's blocking call path and compares the values and the exact
 * error texts that come back. The dispatch tests make a temporary directory, an app over it and a
 * command table, then send JSON argument text through a helper that parses it and waits for the
 * reply. A small shared table covers a required argument, an optional one and a channel; tests
 * with other needs register their own handlers. The directory is declared before the app, so the
 * app is destroyed first. The last two tests send no calls: they check what a table refuses at
 * registration and that the application's own table keeps its listed order.
 */
#include <gtest/gtest.h>

#include "ipc/command_registry.h"
#include "compose/command_table.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using command_registry::Call;
using command_registry::CommandTable;
using command_registry::Mode;
using command_registry::Payload;
using command_registry::Reply;
using common::Json;

app::AppHandle make_app(const test_support::TempDir& dir) {
  return test_support::make_test_app(dir.path(), 2);
}

// The handlers reply with just enough to show how their argument was read. A failed read leaves
// the handler through TRY, so the text of the argument error becomes the reply's error.
CommandTable sample_table() {
  CommandTable table;
  table.add("greet", Mode::sync, [](Call& call) -> Reply {
    auto name = TRY(call.arg<std::string>("name"));
    return command_registry::OrderedJson("hi " + name);
  });
  // The value read is dropped, since only its check matters here. Being async, this command also
  // shows that argument errors come back from that mode as they do from a sync one.
  table.add("stop_agent", Mode::async, [](Call& call) -> Reply {
    TRY(call.arg<std::string>("sessionId"));
    return command_registry::reply_null();
  });
  table.add("maybe", Mode::sync, [](Call& call) -> Reply {
    auto v = TRY(call.optional_arg<int64_t>("count"));
    // Both branches are wrapped in Json because an integer and a string literal have no common
    // type for the conditional operator.
    return command_registry::OrderedJson(v ? Json(*v) : Json("absent"));
  });
  table.add("chan", Mode::sync, [](Call& call) -> Reply {
    auto c = TRY(call.channel("onEvent"));
    return command_registry::OrderedJson(c.id());
  });
  return table;
}

// The argument text has to be valid JSON: the parse result is used directly, so a malformed text
// belongs in a test of its own and not in a call through here.
Reply call(const CommandTable& t, const app::AppHandle& app, std::string_view name, std::string_view args) {
  return command_registry::invoke_and_wait(t, app, name, *Payload::parse(args));
}

TEST(Dispatch, LookupIsExactBytes) {
  test_support::TempDir dir;
  auto app = make_app(dir);
  auto table = sample_table();
  EXPECT_EQ(call(table, app, "greet", R"({"name":"x"})").value(), "hi x");
  // The misses differ from "greet" by case, a trailing space, one letter less and one letter more;
  // the last is the empty name.
  for (std::string_view miss : {"Greet", "greet ", "gree", "greett", ""}) {
    auto r = call(table, app, miss, "{}");
    ASSERT_FALSE(r) << miss;
    // The name is quoted back unchanged, so "greet " gives two spaces before "not found", and the
    // empty name gives two after "Command".
    EXPECT_EQ(r.error(), "Command " + std::string(miss) + " not found");
  }
}

TEST(Dispatch, ArgumentErrorsUseTheExactTexts) {
  test_support::TempDir dir;
  auto app = make_app(dir);
  auto table = sample_table();
  // An array payload has no keys and reads like an empty object, as a missing key. Null is not
  // taken as absent for a required string, and a repeated key is an error even though both values
  // are strings.
  struct Case {
    std::string_view args, error;
  } cases[] = {
      {"{}", "invalid args `sessionId` for command `stop_agent`: command stop_agent missing required key sessionId"},
      {"[1]", "invalid args `sessionId` for command `stop_agent`: command stop_agent missing required key sessionId"},
      {R"({"sessionId":5})",
       "invalid args `sessionId` for command `stop_agent`: invalid type: integer `5`, expected a string"},
      {R"({"sessionId":null})",
       "invalid args `sessionId` for command `stop_agent`: invalid type: null, expected a string"},
      {R"({"sessionId":"a","sessionId":"b"})",
       "invalid args `sessionId` for command `stop_agent`: duplicate field `sessionId`"},
  };
  for (const auto& c : cases) {
    auto r = call(table, app, "stop_agent", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
  // Keys the handler does not read are ignored, whatever their type.
  EXPECT_TRUE(call(table, app, "stop_agent", R"({"sessionId":"a","extra":[1,2]})"));
}

TEST(Dispatch, OptionalArgumentsAbsentOrNull) {
  test_support::TempDir dir;
  auto app = make_app(dir);
  auto table = sample_table();
  EXPECT_EQ(call(table, app, "maybe", "{}").value(), "absent");
  EXPECT_EQ(call(table, app, "maybe", R"({"count":null})").value(), "absent");
  EXPECT_EQ(call(table, app, "maybe", R"({"count":3})").value(), 3);
}

TEST(Dispatch, ChannelValues) {
  test_support::TempDir dir;
  auto app = make_app(dir);
  auto table = sample_table();
  EXPECT_EQ(call(table, app, "chan", R"({"onEvent":"__CHANNEL__:42"})").value(), 42);
  // The ids fail for different reasons: not a number, 4294967296, which is one more than 32
  // unsigned bits can hold, and a bare number without the prefix.
  for (std::string_view bad : {"__CHANNEL__:x", "__CHANNEL__:4294967296", "42"}) {
    auto r = call(table, app, "chan", std::string(R"({"onEvent":")") + std::string(bad) + "\"}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid channel value `" + std::string(bad) +
                             "`, expected a string in the `__CHANNEL__:ID` format");
  }
}

// A declared command's handler receives its arguments bound, in declaration order: each read once
// under its camelCase key with the strict texts, the first failure answering the call before the
// handler runs.
TEST(Dispatch, BoundHandlersReceiveTheDeclaredArguments) {
  test_support::TempDir dir;
  auto app = make_app(dir);
  CommandTable table;
  // Counts the handler's runs across the whole test. The two good calls bring it to 2, and it must
  // still be 2 after the failing ones.
  int runs = 0;
  table.add(command_registry::command("bound", Mode::sync)
                .arg<std::string>("repo_path")
                .arg<std::optional<int64_t>>("max_count")
                .channel<std::string>("on_event")
                .arg<std::vector<std::string>>("file_paths")
                .returns<std::string>(),
            [&runs](Call&, std::string repo_path, std::optional<int64_t> max_count, command_registry::Channel channel,
                    std::vector<std::string> file_paths) -> Reply {
              ++runs;
              return command_registry::OrderedJson(repo_path + "|" + (max_count ? std::to_string(*max_count) : "-") +
                                                   "|" + std::to_string(channel.id()) + "|" +
                                                   std::to_string(file_paths.size()));
            });
  // Registration errors are kept in the table and not thrown, so the status is asked before the
  // first call.
  ASSERT_TRUE(table.registration_status());
  const std::string channel = R"("onEvent":"__CHANNEL__:7")";
  EXPECT_EQ(call(table, app, "bound", R"({"repoPath":"/r","maxCount":3,)" + channel + R"(,"filePaths":["a","b"]})")
                .value(),
            "/r|3|7|2");
  // A null count arrives as an empty optional, written "-", and an empty list is a valid value of
  // size 0.
  EXPECT_EQ(call(table, app, "bound", R"({"repoPath":"/r","maxCount":null,)" + channel + R"(,"filePaths":[]})")
                .value(),
            "/r|-|7|0");
  EXPECT_EQ(runs, 2);

  // The third case shows that a bad channel value has a text of its own, without the command's
  // name. In the fourth, the JSON escape decodes to a NUL inside the second path, which is enough
  // to refuse the whole list.
  struct Case {
    std::string args, error;
  } cases[] = {
      // The first argument in declaration order fails the call, whatever follows it.
      {R"({"maxCount":"x","filePaths":5})",
       "invalid args `repoPath` for command `bound`: command bound missing required key repoPath"},
      {R"({"repoPath":"/r","maxCount":"x","filePaths":5})",
       "invalid args `maxCount` for command `bound`: invalid type: string \"x\", expected i64"},
      {R"({"repoPath":"/r","onEvent":"7","filePaths":[]})",
       "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
      {R"({"repoPath":"/r",)" + channel + R"(,"filePaths":["a","b\u0000c"]})",
       "invalid args `filePaths` for command `bound`: argument contains a NUL byte"},
      {R"({"repoPath":"/a","repoPath":"/b",)" + channel + R"(,"filePaths":[]})",
       "invalid args `repoPath` for command `bound`: duplicate field `repoPath`"},
  };
  for (const auto& c : cases) {
    auto r = call(table, app, "bound", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
  }
  EXPECT_EQ(runs, 2) << "a call whose arguments fail never reaches its handler";
}

TEST(Dispatch, BytesPayloadIsRefused) {
  test_support::TempDir dir;
  auto app = make_app(dir);
  auto table = sample_table();
  // Built by hand and passed straight to invoke_and_wait, because the helper above takes JSON text
  // only.
  Payload p;
  p.is_bytes = true;
  auto r = command_registry::invoke_and_wait(table, app, "greet", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call "
            "used a bytes payload");
}

TEST(Dispatch, MissingManagedState) {
  test_support::TempDir dir;
  auto app = make_app(dir);
  CommandTable table;
  // A type local to this test, so nothing can have put one under the app's management. The name
  // handed to state is the one the error quotes.
  struct Missing {};
  table.add("needs_state", Mode::sync, [](Call& call) -> Reply {
    TRY(call.state<Missing>("telemetry"));
    return command_registry::reply_null();
  });
  auto r = call(table, app, "needs_state", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "state not managed for field `telemetry` on command `needs_state`. You must call `.manage()` before "
            "using this command");
}

// A handler that throws fails its own call only, and the error names the command: running out of
// memory is said in words, never as the exception's type name ("std::bad_alloc").
TEST(Dispatch, AThrowingHandlerFailsItsOwnCallByName) {
  test_support::TempDir dir;
  auto app = make_app(dir);
  CommandTable table = sample_table();
  table.add("starved", Mode::async, [](Call&) -> Reply { throw std::bad_alloc(); });
  table.add("starved_sync", Mode::sync, [](Call&) -> Reply { throw std::bad_alloc(); });
  table.add("broken", Mode::async, [](Call&) -> Reply { throw std::runtime_error("boom"); });
  // An int carries no message, so the error stops at "panicked" where a std::runtime_error has its
  // text appended.
  table.add("odd", Mode::sync, [](Call&) -> Reply { throw 5; });
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"starved", "command starved ran out of memory"},
      {"starved_sync", "command starved_sync ran out of memory"},
      {"broken", "command broken panicked: boom"},
      {"odd", "command odd panicked"},
  };
  for (const auto& [name, error] : cases) {
    auto r = call(table, app, name, "{}");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), error);
    // The same table and app must still serve a normal call after each failure.
    EXPECT_EQ(call(table, app, "greet", R"({"name":"x"})").value(), "hi x") << "after " << name;
  }
}

TEST(CommandTable, RegistrationRefusesNamesItCannotServe) {
  auto ok = [](Call&) -> Reply { return command_registry::reply_null(); };
  // Exactly at the limit and therefore accepted; the next name is one byte over it.
  const std::string longest(CommandTable::kMaxNameLength, 'a');
  const std::string too_long = longest + "b";
  struct Case {
    std::vector<std::string> names;
    std::string error;  // the table's registration error; empty when every name is taken
  } cases[] = {
      {{"greet", longest}, ""},
      {{"greet", too_long, ""}, "command name `" + too_long + "` is longer than 64 bytes"},
      {{"", "greet"}, "command name is empty"},
      {{"greet", "greet"}, "command `greet` is registered twice"},
  };
  for (const auto& c : cases) {
    CommandTable table;
    // Every name is added before the status is read, so a refusal must not stop the later ones.
    // With two bad names, as in the second case, the first refusal is the one reported.
    for (const auto& name : c.names) table.add(name, Mode::sync, ok);
    auto status = table.registration_status();
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error();
    } else {
      ASSERT_FALSE(status) << c.error;
      EXPECT_EQ(status.error(), c.error);
    }
    for (const auto& name : c.names) {
      // The status speaks for the whole table, while find answers for each name: a "greet"
      // registered twice fails the status and is still found.
      bool servable = !name.empty() && name.size() <= CommandTable::kMaxNameLength;
      EXPECT_EQ(table.find(name) != nullptr, servable) << name;
    }
  }
}

TEST(CommandTable, TheApplicationsTableBuildsWithEveryCommandInItsOrder) {
  auto table = app_setup::build_command_table();
  ASSERT_TRUE(table) << table.error();
  auto order = app_setup::command_order();
  // Walks the order once, moving forward only. The order may list commands the table lacks: with
  // order a, b, c and commands a, c, next goes from 0 to 2. A command placed too early or not
  // listed runs next to the end, which the assertion catches before the index is used.
  size_t next = 0;
  for (const auto& command : table->commands()) {
    while (next < order.size() && order[next].name != command.name) ++next;
    ASSERT_LT(next, order.size()) << command.name << " is out of order or not listed";
    EXPECT_EQ(order[next].mode, command.mode) << command.name;
  }
}

}  // namespace
