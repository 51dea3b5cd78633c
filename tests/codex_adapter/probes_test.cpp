// The probes against the scripted fake Codex program, and the record mappings they share with turns.
#include "codex_adapter/probes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "codex_adapter/fake_app_server.h"
#include "support/fake_programs.h"
#include "support/temp_dir.h"

namespace codex_adapter {
namespace {

using common::Json;
using fake_codex::reply;
using namespace std::chrono_literals;

// Checks the probes on two levels. The mapping functions are called directly with JSON or text and
// compared with complete results, while the functions that run a program get either small shell
// scripts or the fake Codex, scripted through a Session. A session's script lists, per method, the
// actions for each call in turn, and its log shows what the program was given. Some cases steer
// the fake through environment variables, which are set just before a call and removed right after
// it so that later cases do not see them.
TEST(CodexProbe, RecordsExitOutputAndTimeOut) {
  test_support::TempDir dir;
  auto silent = test_support::write_script(dir / "bin", "silent", "exit 0");
  // Writes spaced-out text to both streams, then 3000 lines of 100 zeros to standard error,
  // 303,000 bytes in all, and exits with 4. The text before the zeros ends in "e" without a line
  // break, so the first zeros join it.
  auto chatty = test_support::write_script(dir / "bin", "chatty",
                                           "printf 'a   b\\n\\n  c'; printf ' d\\t\\te' >&2; "
                                           // far more than a pipe holds: read while running, not only at the end
                                           "i=0; while [ $i -lt 3000 ]; do printf '%0100d\\n' 0 >&2; i=$((i+1)); done; exit 4");
  auto sleeper = test_support::write_script(dir / "bin", "sleeper", "sleep 30");
  // Deadlines the stand-ins answer well within, however busy the machine.
  EXPECT_EQ(run_codex_probe(silent.string(), {"--version"}, "/h", 60s),
            (Json{{"ok", true}, {"exit_code", 0}, {"output_excerpt", ""}}));
  Json chatter = run_codex_probe(chatty.string(), {"--version"}, "/h", 60s);
  EXPECT_EQ(chatter["ok"], false);
  EXPECT_EQ(chatter["exit_code"], 4);
  std::string excerpt = chatter["output_excerpt"];
  // The output is plain ASCII, so the size in bytes equals the limit in characters.
  EXPECT_EQ(excerpt.size(), kProbeExcerptChars);
  // Standard output comes first, then standard error, with each run of blanks, tabs and line
  // breaks reduced to one space.
  EXPECT_TRUE(excerpt.starts_with("a b c d e0000")) << excerpt;
  auto started = std::chrono::steady_clock::now();
  // A probe that runs out of time records neither an exit code nor an excerpt, only the error
  // type.
  EXPECT_EQ(run_codex_probe(sleeper.string(), {"--version"}, "/h", 300ms), (Json{{"ok", false}, {"error_type", "timeout"}}));
  // The script sleeps for 30 seconds, so returning within 10 shows that the probe does not wait
  // for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  Json missing = run_codex_probe((dir / "nothing").string(), {"--version"}, "/h", 1s);
  EXPECT_EQ(missing["ok"], false);
  // A program that cannot be started gives the system's error text in the field that otherwise
  // says "timeout".
  EXPECT_EQ(missing["error_type"], "No such file or directory (os error 2)");
}

TEST(CodexProbe, ExcerptCollapsesWhiteSpaceAndCountsCharacters) {
  // The no-break space counts as white space too, and the ends are trimmed.
  EXPECT_EQ(output_excerpt("  one\n\ntwo\u00a0three  "), "one two three");
  // The limit counts characters, not bytes: the two letters kept take four bytes in UTF-8.
  EXPECT_EQ(output_excerpt("\u00e9\u00e9\u00e9 x", 2), "\u00e9\u00e9");
  // The cut comes after the collapsing and the result is not trimmed again, so a space at the
  // limit stays.
  EXPECT_EQ(output_excerpt("ab cd", 3), "ab ");
}

// Warnings are recognised in any of the three spellings used here, and the line may come from
// either stream. It is trimmed, carriage return included; when only warnings and blanks are left
// there is no version.
TEST(CodexProbe, VersionLineSkipsWarnings) {
  struct Case {
    const char* out;
    const char* err;
    std::optional<std::string> version;
  } cases[] = {
      {"codex-cli 0.144.1\n", "WARNING: proceeding, even though we could not create PATH aliases\n", "codex-cli 0.144.1"},
      {"\n  warning: odd home\r\n  codex-cli 1.2.3  \r\n", "", "codex-cli 1.2.3"},
      {"", "Warning: x\ncodex-cli 2.0.0\n", "codex-cli 2.0.0"},
      {"  \n", "WARNING: only this\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_line(c.out, c.err), c.version) << c.out << "|" << c.err;
}

TEST(ProbeRecords, AccountAndRateLimitMappings) {
  EXPECT_EQ(sanitize_account(nullptr), std::nullopt);
  // A type that is not a string is treated like a missing account.
  EXPECT_EQ(sanitize_account(Json{{"type", 5}}), std::nullopt);
  // The email is dropped for both kinds of account, and the plan is kept for "chatgpt" but not for
  // "apiKey".
  EXPECT_EQ(sanitize_account(Json{{"type", "apiKey"}, {"email", "x"}, {"planType", "pro"}}), (Json{{"type", "apiKey"}}));
  EXPECT_EQ(sanitize_account(Json{{"type", "chatgpt"}, {"plan_type", "plus"}, {"email", "x"}}),
            (Json{{"type", "chatgpt"}, {"planType", "plus"}}));

  EXPECT_EQ(map_rate_limit_window(nullptr), Json(nullptr));
  // Both spellings of a key are read, but the camel-case one wins once it is present, even as
  // null: the 42 under used_percent is not used.
  EXPECT_EQ(map_rate_limit_window(Json{{"usedPercent", nullptr}, {"used_percent", 42}, {"resets_at", 9}}),
            (Json{{"resetsAt", 9}, {"usedPercent", nullptr}, {"windowDurationMins", nullptr}}));
  // The record has a fixed shape: whatever the input lacks appears as null, so readers can count
  // on the keys. Given windows go through the same mapping as above, and the missing secondary one
  // becomes null as a whole.
  EXPECT_EQ(map_rate_limits(Json{{"limit_id", "codex"}, {"credits", {{"has_credits", true}}}, {"primary", {{"usedPercent", 1.5}}}}),
            (Json{{"kind", "codex"},
                  {"credits", {{"balance", nullptr}, {"hasCredits", true}, {"unlimited", nullptr}}},
                  {"limitId", "codex"},
                  {"limitName", nullptr},
                  {"planType", nullptr},
                  {"primary", {{"resetsAt", nullptr}, {"usedPercent", 1.5}, {"windowDurationMins", nullptr}}},
                  {"secondary", nullptr}}));
}

TEST(ProbeRecords, ModelEntries) {
  // A hidden model gives no record, and neither does an id that is blank or not a string.
  EXPECT_EQ(model_record(Json{{"id", "x"}, {"hidden", true}}, nullptr, 1), std::nullopt);
  EXPECT_EQ(model_record(Json{{"id", "  "}}, nullptr, 1), std::nullopt);
  EXPECT_EQ(model_record(Json{{"id", 3}}, nullptr, 1), std::nullopt);
  // One entry with a flaw in nearly every field. The id is trimmed, and a blank model leaves
  // canonicalModelId equal to it. Lists keep only their usable strings, so the efforts come down
  // to "low" and the modalities lose the 1. An isDefault that is not a boolean becomes null, while
  // defaultReasoningEffort passes through whatever its type. The specialty is matched regardless
  // of case and sets the output to "image".
  EXPECT_EQ(model_record(Json{{"id", " gpt-x "},
                              {"model", " "},
                              {"displayName", ""},
                              {"supportedReasoningEfforts", {{{"reasoningEffort", " low "}}, {{"reasoningEffort", ""}}, 5}},
                              {"inputModalities", {"text", 1, "image"}},
                              {"modelSpecialty", "IMAGE_generation"},
                              {"isDefault", "yes"},
                              {"defaultReasoningEffort", {{"x", 1}}}},
                         "v1", 77),
            (Json{{"provider", "codex"},
                  {"cliModelId", "gpt-x"},
                  {"canonicalModelId", "gpt-x"},
                  {"name", ""},
                  {"description", ""},
                  {"supportedReasoningEfforts", {"low"}},
                  {"defaultReasoningEffort", {{"x", 1}}},
                  {"inputModalities", {"text", "image"}},
                  {"outputModalities", {"image"}},
                  {"hidden", false},
                  {"isDefault", nullptr},
                  {"status", "active"},
                  {"isFree", nullptr},
                  {"sourceVersion", "v1"},
                  {"checkedAt", 77}}));
  EXPECT_EQ(recommended_login_command("/home/a/.codex"),
            "CODEX_HOME=/home/a/.codex codex -c 'cli_auth_credentials_store=\"file\"' login --device-auth");
  // A path with special characters is put in single quotes, which also keeps the shell from
  // expanding $x. A quote inside it closes the string, adds an escaped quote and opens the string
  // again.
  EXPECT_EQ(recommended_login_command("/tmp/it's $x"),
            "CODEX_HOME='/tmp/it'\\''s $x' codex -c 'cli_auth_credentials_store=\"file\"' login --device-auth");
}

TEST(Readiness, StatusFollowsTheAccountAndTheProgram) {
  struct Case {
    const char* name;
    Json account_reply;
    bool auth_json;
    std::string status;
    // None for rows that are not ready, where the plan is not checked; a JSON null means ready but
    // without a plan.
    std::optional<Json> plan_type;
  };
  // When no account is reported, auth.json decides between "auth_missing" and
  // "keychain_unavailable", unless the reply says that no sign-in is required. A failed request
  // gets a status of its own.
  const std::vector<Case> cases = {
      {"no account, no file", reply({{"account", nullptr}}), false, "keychain_unavailable", std::nullopt},
      {"no account, file", reply({{"account", nullptr}}), true, "auth_missing", std::nullopt},
      // A custom model provider with its own key: Codex reports no account and needs no sign-in.
      {"no sign-in needed", reply({{"account", nullptr}, {"requiresOpenaiAuth", false}}), true, "ready", Json(nullptr)},
      {"api key", reply({{"account", {{"type", "apiKey"}, {"planType", "x"}}}}), false, "ready", Json(nullptr)},
      {"chatgpt", reply({{"account", {{"type", "chatgpt"}, {"plan_type", "plus"}}}}), false, "ready", Json("plus")},
      {"request fails", Json{{"send", {{"id", "$id"}, {"error", {{"message", "nope"}}}}}}, false, "unknown_error", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_codex::Session session(common::Json{{"account/read", {{c.account_reply}}}});
    // Written after the session has made its home and before the probe looks there. The temporary
    // stream closes at the end of the statement, so the content is on disk by then.
    if (c.auth_json) std::ofstream(session.home() / "auth.json") << "{}";
    Json record = readiness_record(fake_codex::program());
    EXPECT_EQ(record["status"], c.status) << record.dump();
    EXPECT_EQ(record["codexVersion"], "codex-cli 9.9.9");
    EXPECT_EQ(record["versionError"], "codex-cli 9.9.9");
    EXPECT_EQ(record["codexBin"], fake_codex::program());
    EXPECT_EQ(record["hasAuthJson"], c.auth_json);
    // The login status is recorded only when something is wrong.
    EXPECT_EQ(record.contains("loginStatus"), c.status != "ready");
    if (c.status != "ready") {
      EXPECT_EQ(record["loginStatus"], (Json{{"ok", false}, {"exit_code", 1}, {"output_excerpt", "Not logged in"}}));
      EXPECT_TRUE(record["recommendedCommand"].is_string());
    } else {
      EXPECT_EQ(record["planType"], *c.plan_type);
      EXPECT_EQ(record["recommendedCommand"], nullptr);
      EXPECT_EQ(record["message"], "Codex is ready for Quillbay.");
    }
    if (c.status == "unknown_error") {
      // Two layers of text: the request's own failure, "account/read failed: nope", wrapped in the
      // readiness message.
      EXPECT_EQ(record["message"], "Codex app-server readiness check failed: Codex app-server account/read failed: nope.");
    }
    // The overrides follow auth.json.
    auto lines = session.log_lines();
    bool saw_override = false;
    for (const auto& line : lines) saw_override |= line.find("cli_auth_credentials_store") != std::string::npos;
    EXPECT_EQ(saw_override, c.auth_json);
  }
}

TEST(Readiness, AMissingOrStuckProgram) {
  fake_codex::Session session;
  Json missing = readiness_record("/nowhere/codex");
  EXPECT_EQ(missing["status"], "cli_missing");
  // A missing program is reported without codexBin; the path appears only in the message.
  EXPECT_FALSE(missing.contains("codexBin"));
  EXPECT_EQ(missing["message"],
            "Quillbay's managed Codex runtime is missing or invalid at `/nowhere/codex`. Open Runtime Health and repair Codex, then retry.");

  ::setenv("FAKE_VERSION_SLEEP", "20", 1);
  // The file exists but does not give its version within 300 ms, which must be told apart from a
  // missing program: codexBinExists stays true and the reason is "timeout".
  Json stuck = readiness_record(fake_codex::program(), ProbeDeadlines{300ms, 300ms});
  ::unsetenv("FAKE_VERSION_SLEEP");
  EXPECT_EQ(stuck["status"], "cli_not_executable");
  EXPECT_EQ(stuck["codexVersion"], nullptr);
  EXPECT_EQ(stuck["versionError"], "timeout");
  EXPECT_EQ(stuck["codexBinExists"], true);
}

TEST(ModelList, FollowsCursorsAndRefusesARepeatedOne) {
  // The first page points on to the second with "c1"; the empty cursor of the second ends the list
  // just as a missing one would be expected to end it.
  Json first = {{"data", {{{"id", "a"}}, {{"id", "hidden-one"}, {"hidden", true}}}}, {"nextCursor", "c1"}};
  Json second = {{"data", {{{"id", "b"}}}}, {"nextCursor", ""}};
  {
    fake_codex::Session session(common::Json{{"model/list", {{reply(first)}, {reply(second)}}}});
    auto catalog = list_models(fake_codex::program());
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_EQ((*catalog)["sourceVersion"], "codex-cli 9.9.9");
    // Three entries were sent over the two pages; the hidden one is left out, although the request
    // asks for hidden models as well.
    ASSERT_EQ((*catalog)["models"].size(), 2u);
    EXPECT_EQ((*catalog)["models"][0]["cliModelId"], "a");
    EXPECT_EQ((*catalog)["models"][1]["cliModelId"], "b");
    auto lines = session.log_lines();
    ASSERT_GE(lines.size(), 2u);
    // The last two log lines are the two page requests: the first has a null cursor, the second
    // carries the one just received.
    EXPECT_EQ(Json::parse(lines[lines.size() - 2])["params"], (Json{{"cursor", nullptr}, {"includeHidden", true}, {"limit", 100}}));
    EXPECT_EQ(Json::parse(lines.back())["params"]["cursor"], "c1");
  }
  {
    // Codex warns on standard error about a home or temporary folder it dislikes.
    fake_codex::Session session(common::Json{{"model/list", {{reply(second)}}}});
    ::setenv("FAKE_VERSION_WARNING", "WARNING: proceeding, even though we could not create PATH aliases", 1);
    // The warning must not be taken for the version. The variable is removed before the next
    // ASSERT, because a failure there would leave the block with it still set.
    auto catalog = list_models(fake_codex::program());
    ::unsetenv("FAKE_VERSION_WARNING");
    ASSERT_TRUE(catalog) << catalog.error().message;
    EXPECT_EQ((*catalog)["sourceVersion"], "codex-cli 9.9.9");
  }
  {
    // With one scripted page the second call gets the same cursor again. Following it would never
    // end, so the list fails instead of returning what was gathered.
    fake_codex::Session session(common::Json{{"model/list", {{reply(first)}}}});
    EXPECT_EQ(list_models(fake_codex::program()).error(),
              AdapterError::make("codex_model_catalog_invalid", "Codex app-server repeated a model-list cursor."));
  }
  {
    // A data member that is null is an error, not an empty catalogue.
    fake_codex::Session session(common::Json{{"model/list", {{reply({{"data", nullptr}})}}}});
    EXPECT_EQ(list_models(fake_codex::program()).error(),
              AdapterError::make("codex_model_catalog_invalid", "Codex app-server returned a model list without a data array."));
  }
}

TEST(RateLimits, MapsTheReplyOrGivesNull) {
  {
    // The reply's outer key is accepted in snake case as well.
    fake_codex::Session session(common::Json{{"account/rateLimits/read", {{reply({{"rate_limits", {{"planType", "pro"}}}})}}}});
    auto limits = read_rate_limits(fake_codex::program());
    ASSERT_TRUE(limits) << limits.error().message;
    EXPECT_EQ((*limits)["planType"], "pro");
  }
  {
    fake_codex::Session session(common::Json{{"account/rateLimits/read", {{reply(Json::object())}}}});
    // A reply without any limits is a success holding null, so callers can tell it from a failed
    // request.
    EXPECT_EQ(read_rate_limits(fake_codex::program()).value(), Json(nullptr));
  }
}

}  // namespace
}  // namespace codex_adapter
