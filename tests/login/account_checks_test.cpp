// What account checks read from their children and how a failure becomes a status: the verdict
// line, the message of a failed check with its capture in live-checks.log, the classification, and
// the OpenCode verdicts and capability records.
#include "login/account_checks.h"

#include "login/opencode_check.h"
#include "login/readiness_coordinator.h"
#include "profiles_fixture.h"
#include "support/file_text.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

using common::Json;
using login_profiles::CheckVerdict;
using login_profiles::LiveCheckFailure;
using login_profiles::ProfileStatus;
using login_profiles::ProviderReadiness;

// Flattens a verdict into one string so that a test compares outcome, code, message and plan in a
// single check. A dash stands for an absent plan or code: a failure without a code prints as
// "fail[-]: ...".
std::string shown(const CheckVerdict& v) {
  if (v) return "ready: " + v->message + " plan=" + v->plan_type.value_or("-");
  return "fail[" + v.error().code.value_or("-") + "]: " + v.error().message;
}

// Each case feeds raw output to the parser. In the first, a ready line ending in CR LF is
// overruled by a later auth_missing line, whose message comes back trimmed. A blank message gets
// the fixed text, and a planType of 5 is not a string, so it counts as absent. Later lines that
// are not JSON, or are objects without a status, leave the earlier verdict standing. With a
// numeric status and an array as the only lines, nothing qualifies and the result is a failure
// without a code.
TEST(AccountCheckOutput, TheLastReadinessLineDecides) {
  struct Case {
    std::string out;
    std::string verdict;
  } cases[] = {
      {"log line\n{\"status\":\"ready\",\"message\":\"ok\",\"planType\":\"pro\"}\r\n{\"status\":\"auth_missing\",\"message\":\" Session expired \"}\n",
       "fail[auth_missing]: Session expired"},
      {"{\"status\":\"ready\",\"message\":\"  \",\"planType\":5}", "ready: Account readiness could not be determined. plan=-"},
      {"{\"status\":\"ready\",\"planType\":\"plus\"}\n{\"type\":\"noise\"}\nnot json\n", "ready: Account readiness could not be determined. plan=plus"},
      {"{\"status\":3}\n[1]\n", "fail[-]: Account check returned no readiness status."},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(login_profiles::parse_provider_readiness(c.out)), c.verdict) << c.out;
}

// Adds nothing to the base fixture, which supplies the app handle and the temporary directory used
// below; the name just groups these tests.
class LiveCheckFailures : public login_test::ProfilesFixture {};

// The shortest check time the setting allows, one second: the Claude adapter is handed a deadline
// for its verdict inside it (a stand-in adapter notes what it was given before it answers).
TEST_F(LiveCheckFailures, AOneSecondClaudeCheckHandsTheAdapterADeadlineInsideIt) {
  // A std::string of its own gives setenv and unsetenv the null-terminated name they require.
  const std::string variable(login_profiles::kAccountCheckSecondsVariable);
  ::setenv(variable.c_str(), "1", 1);
  // The child shell is a separate process, so a file is how the deadline it saw gets back to the
  // test.
  const std::string noted = (dir.path() / "deadline").string();
  auto overrides = std::make_shared<login_profiles::AccountCheckOverrides>();
  // The path is captured by value because the callback is stored in an object handed to the app,
  // which is not tied to this function's locals.
  overrides->program = [noted](const app::AppHandle&, std::string_view) -> Result<std::vector<std::string>> {
    // With sh -c, the word after the script becomes $0, so the final "sh" fills that place and
    // arguments added behind it would start at $1. The script writes its note before it prints the
    // ready line, so the note is there once a verdict has been read.
    return std::vector<std::string>{"/bin/sh", "-c",
                                    "echo \"$QUILLBAY_READINESS_DEADLINE_MS\" > '" + noted + "'; echo '{\"status\":\"ready\"}'", "sh"};
  };
  // The overrides have to be registered before the check runs, since the check gets its program
  // through the app.
  app->manage(overrides);
  login_profiles::LoginProfile profile;
  profile.id = "p1";
  (void)login_profiles::run_claude_readiness_check(*app, profile, std::nullopt);
  ::unsetenv(variable.c_str());
  // One second is 1000 ms, and three quarters of that is 750; the line feed comes from echo.
  EXPECT_EQ(test_support::read_text(noted), "750\n");
}

// Shows the order in which a failure message is looked for: the first error event with content,
// then a stop event with final content, then the first meaningful line of plain output. Every
// message ends with the path of the log that holds the full capture.
TEST_F(LiveCheckFailures, MessageChosenFromTheOutputAndTheWholeOutputKept) {
  const std::string log_path = (login_test::process_log_dir() / "live-checks.log").string();
  const std::string suffix = " (full output: " + log_path + ")";
  // Longer than the 500 characters a message may keep, so the same text shows both that the
  // message is cut and that the log is not.
  const std::string long_text(700, 'x');
  // Blank values are passed over, not accepted: an error event holding one space yields to the
  // stop events, and the stop with empty final content yields to the next. On stderr, stack
  // frames, caret lines, node: lines and the Node.js version line are skipped, but if nothing else
  // remains the first non-blank line is used, as in "at x". For a missing module, the OpenCode
  // marker may stand on a later line than the one quoted in the message; without it the Claude
  // code is chosen.
  struct Case {
    const char* name;
    std::string out, err;
    std::string failure;  // "[code] message" without the log suffix
  } cases[] = {
      {"first error event", "junk\n{\"type\":\"error\",\"content\":\" boom \",\"provider_error_code\":\"auth_error\"}\n{\"type\":\"error\",\"content\":\"later\"}",
       "", "[auth_error] boom"},
      {"blank error content, then a stop with final content",
       "{\"type\":\"error\",\"content\":\" \"}\n{\"type\":\"provider_stop\",\"final_content\":\"\"}\n{\"type\":\"provider_stop\",\"final_content\":\"It stopped.\"}",
       "", "[-] It stopped."},
      {"node stack trace on stderr", "",
       "\n    at Object.<anonymous> (/x.js:1:1)\n   ^^^^\nnode:internal/modules\nTypeError: fetch failed\nNode.js v22.21.1\n",
       "[-] TypeError: fetch failed"},
      {"missing module, the OpenCode marker on a later line", "",
       "Error [ERR_MODULE_NOT_FOUND]: Cannot find module x\n    at /s/opencode-agent-sdk-adapter.mjs:3\n",
       "[opencode_runtime_missing] OpenCode runtime dependency is missing or broken: Error [ERR_MODULE_NOT_FOUND]: Cannot "
       "find module x. Reinstall or repair the OpenCode runtime."},
      {"missing package, no OpenCode marker", "", "Cannot find package '@anthropic-ai/sdk'\n",
       "[claude_runtime_missing] Claude runtime dependency is missing or broken: Cannot find package '@anthropic-ai/sdk'. "
       "Reinstall or repair the Claude runtime."},
      {"only noise on stderr", "", "  at x\n}\n", "[-] at x"},
      {"plain stdout", "\n  {\n  first real line \n", "", "[-] first real line"},
      {"a long message is cut", long_text, "", "[-] " + std::string(500, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    const auto f = login_profiles::live_check_failure_with_log("claude account check (profile p1)", *app, c.out, c.err);
    EXPECT_EQ("[" + f.code.value_or("-") + "] " + f.message, c.failure + suffix) << c.name;
  }
  // Nothing at all: the fixed text, and the capture of the last case holds its whole output.
  EXPECT_EQ(login_profiles::live_check_failure_with_log("l", *app, " ", "").message,
            "Account check failed without provider output." + suffix);
  std::ifstream in(log_path);
  const std::string kept(std::istreambuf_iterator<char>(in), {});
  // A search, not a comparison, because the log also holds the captures of the other cases under
  // the same label. The 700 characters right after the header pick out the long case and would not
  // match a shortened copy.
  EXPECT_NE(kept.find("===== claude account check (profile p1) =====\n--- stdout ---\n" + long_text), std::string::npos);
}

// The cases set the steps against each other. A known code wins over the text:
// codex_transport_closed stays unknown_error although the message asks for a login. An unknown
// code such as odd_code does not end the search; the message is examined as if there were no code.
TEST(ReadinessClassification, CodeTableThenRuntimePhrasesThenText) {
  // The prefix is 29 bytes, so 29 + 571 = 600, which is past the 500-byte limit.
  const std::string six_hundred = "Managed Codex runtime broke: " + std::string(571, 'y');
  const std::string cut_in_char = std::string(499, 'a') + "\u00e9tail";  // byte 500 is inside "é"
  struct Case {
    std::optional<std::string> code;
    std::string message;
    ProfileStatus status;
    std::string written;
  } cases[] = {
      {"codex_transport_closed", "please login again", ProfileStatus::unknown_error, "Quillbay could not verify this account. Try again."},
      {"claude_auth_missing", "x", ProfileStatus::auth_missing, "Log in to Claude in Managed Accounts."},
      {"rate_limited", "x", ProfileStatus::usage_limited, "This account has reached its usage limit."},
      {"node_runtime_missing", "Node is gone", ProfileStatus::runtime_error, "Node is gone"},
      {std::nullopt, six_hundred, ProfileStatus::runtime_error, six_hundred.substr(0, 500) + "\u2026"},
      {"odd_code", "runtime archive digest differs", ProfileStatus::runtime_error, "runtime archive digest differs"},
      {std::nullopt, "HTTP 401 from the API", ProfileStatus::auth_missing, "Log in to Claude in Managed Accounts."},
      {std::nullopt, "model not found", ProfileStatus::invalid, "This account configuration is no longer valid. Reconnect it."},
      {std::nullopt, "something odd", ProfileStatus::unknown_error, "Quillbay could not verify this account. Try again."},
  };
  for (const auto& c : cases) {
    // The failure takes the message first and the code second, the reverse of the order in Case.
    const LiveCheckFailure failure{c.message, c.code};
    const ProfileStatus status = login_profiles::classify_live_check_failure(failure);
    EXPECT_EQ(status, c.status) << c.message;
    // For runtime_error the written text is the failure's own message, cut if too long; the other
    // statuses here get a fixed sentence, so raw provider text does not reach the profile.
    EXPECT_EQ(login_profiles::failure_status_message(status, failure, "claude"), c.written) << c.message;
  }
  // The two-byte character fills bytes 499 and 500 counted from zero, so a cut after 500 bytes
  // would split it. The cut moves back to 499 and the ellipsis follows. Text of exactly 500 bytes
  // is returned without one.
  EXPECT_EQ(login_profiles::cut_status_message(cut_in_char), std::string(499, 'a') + "\u2026");
  EXPECT_EQ(login_profiles::cut_status_message(std::string(500, 'z')), std::string(500, 'z'));
}

TEST(OpenCodeVerdicts, FromTheReadinessEventAndFromStoredRecords) {
  // With no usable models, the count of invalid providers decides: 2 of 2 rejected means
  // auth_missing, 1 of 2 means usage_limited. When usable_model_count is absent, model_count
  // stands in for it, giving 5. An object in place of the provider array counts as no providers.
  struct Case {
    const char* event;
    std::string verdict;
  } events[] = {
      {R"({"connected_providers":["a","b"],"model_count":3,"usable_model_count":0,"invalid_provider_count":2})",
       "fail[auth_missing]: All connected OpenCode provider credentials were rejected. Reconnect this profile."},
      {R"({"connected_providers":["a","b"],"model_count":3,"usable_model_count":0,"invalid_provider_count":1})",
       "fail[usage_limited]: OpenCode provider credentials are valid, but no currently visible model has usable balance."},
      {R"({"connected_providers":["a"],"model_count":5})", "ready: OpenCode account connected with 5 usable models across 1 providers. plan=-"},
      {R"({"connected_providers":{},"model_count":5})", "fail[-]: OpenCode is running, but this profile has no connected model providers."},
  };
  for (const auto& c : events) EXPECT_EQ(shown(login_profiles::opencode_readiness_verdict(Json::parse(c.event))), c.verdict) << c.event;

  // Stored records: the invalid provider's models do not count; a priced-out provider keeps its free ones.
  const Json catalog = Json::parse(R"([{"providerId":"bad"},{"providerId":"poor","isFree":true},{"providerId":"poor"},{"id":"x"}])");
  // In the first case the model of "bad" is dropped and "poor" keeps its free model but loses the
  // priced one, leaving 1; both providers are still counted. In the last, "poor" has no record, so
  // both its models count, giving 2. The catalog entry without a providerId is never counted.
  struct Stored {
    const char* capabilities;
    std::string verdict;
  } stored[] = {
      {R"({"bad":{"authStatus":"invalid"},"poor":{"pricedModelAccess":"unavailable"}})",
       "ready: OpenCode account connected with 1 usable models across 2 providers. plan=-"},
      {R"({"bad":{"authStatus":"invalid"},"poor":{"authStatus":"invalid"}})",
       "fail[auth_missing]: All connected OpenCode provider credentials were rejected. Reconnect this profile."},
      {R"({"bad":{"authStatus":"invalid"}})", "ready: OpenCode account connected with 2 usable models across 2 providers. plan=-"},
  };
  for (const auto& c : stored) {
    const Json config{{"opencode_model_catalog", catalog}, {"opencode_provider_capabilities", Json::parse(c.capabilities)}};
    auto verdict = login_profiles::merged_opencode_profile_readiness(config);
    ASSERT_TRUE(verdict) << c.capabilities;
    // There are two layers: the outer value tells whether the stored records allow a verdict at
    // all, the inner one is the verdict, which may itself be a failure.
    EXPECT_EQ(shown(*verdict), c.verdict) << c.capabilities;
  }
  // A catalog whose entries name no provider, or one that is not an array, gives no verdict, which
  // is different from a failed one.
  EXPECT_FALSE(login_profiles::merged_opencode_profile_readiness(Json{{"opencode_model_catalog", Json::array({Json{{"id", "x"}}})}}));
  EXPECT_FALSE(login_profiles::merged_opencode_profile_readiness(Json{{"opencode_model_catalog", "no"}}));
}

TEST(OpenCodeCapabilities, ReportsMergeIntoRecordsAndUnknownKeepsWhatWasLearned) {
  // The "old" record uses the key "credentials"; the merge must bring it out as "authStatus" even
  // though the report for that provider does not mention its status.
  Json config = Json::parse(R"({"opencode_provider_capabilities":{"old":{"credentials":"invalid"},
      "kept":{"authStatus":"valid","pricedModelAccess":"unavailable","checkedAt":1}}})");
  login_profiles::merge_opencode_provider_capabilities(config, Json::parse(R"([
      {"providerId":" old ","modelCount":2},
      {"providerId":"kept","credentials":"unknown","pricedModelAccess":"unknown","checkedAt":9,"method":"probe"},
      {"providerId":"new","credentials":"valid","pricedModelAccess":"available","extra":1},
      {"providerId":"  "}])"));
  // The id " old " is trimmed and so finds its record. For "kept", both "unknown" values leave the
  // learned ones in place while checkedAt and method are still updated. The unlisted key "extra"
  // is dropped, and the blank id creates no record.
  EXPECT_EQ(config["opencode_provider_capabilities"], Json::parse(R"({
      "old":{"authStatus":"invalid","modelCount":2},
      "kept":{"authStatus":"valid","pricedModelAccess":"unavailable","checkedAt":9,"method":"probe"},
      "new":{"authStatus":"valid","pricedModelAccess":"available"}})"));
  Json not_object = "text";
  login_profiles::merge_opencode_provider_capabilities(not_object, Json::object());  // not an array: nothing
  EXPECT_EQ(not_object, "text");

  // Fields are cleaned one by one, so a bad optional field does not reject the record. The
  // cliModelId is trimmed while canonicalModelId keeps its spaces. The name falls back to the
  // modelId and the upstream provider to the providerId. The number among the variants is skipped,
  // and a negative window or a non-boolean isFree becomes absent.
  auto record = login_profiles::opencode_model_record(
      Json::parse(R"({"id":" p/m ","modelId":"m","providerId":"p","cliModelId":" p/m ","canonicalModelId":" keep ",
                      "variants":["low",1,"high"],"contextWindow":-1,"maxOutputTokens":8,"isFree":"yes"})"),
      42);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->cli_model_id, "p/m");
  EXPECT_EQ(record->canonical_model_id, " keep ");
  EXPECT_EQ(record->name, "m");
  EXPECT_EQ(record->supported_reasoning_efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(record->context_window, std::nullopt);
  EXPECT_EQ(record->max_output_tokens, 8u);
  EXPECT_EQ(record->is_free, std::nullopt);
  EXPECT_EQ(record->upstream_provider_id, "p");
  // An id and a providerId alone are not enough to make a record.
  EXPECT_FALSE(login_profiles::opencode_model_record(Json::parse(R"({"id":"p/m","providerId":"p"})"), 42));
}

}  // namespace

namespace {

// The account-check time: twelve seconds unless the variable holds a whole number of seconds from 1
// to 3600; anything else is set aside.
TEST(AccountCheckTimeout, TheVariableSetsWholeSecondsWithinItsRangeAndNothingElse) {
  const std::string variable(login_profiles::kAccountCheckSecondsVariable);
  // The whole value must be a number: a unit, a leading space or a sign brings back the default of
  // 12, and so does a value too large for an integer type. Both ends of the range, 1 and 3600, are
  // accepted, with 0 and 3601 just outside.
  const struct {
    const char* value;
    long seconds;
  } cases[] = {{nullptr, 12}, {"300", 300}, {"1", 1}, {"3600", 3600}, {"0", 12}, {"3601", 12},
               {"", 12},      {"30s", 12},  {"-5", 12}, {" 30", 12}, {"99999999999999999999", 12}};
  for (const auto& c : cases) {
    // A null pointer cannot be shown as text, so the unset case gets a label of its own.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) ::setenv(variable.c_str(), c.value, 1);
    else ::unsetenv(variable.c_str());
    // The variable changes between rounds within one process, so the function has to read the
    // environment on every call and must not cache its first answer.
    EXPECT_EQ(login_profiles::account_check_timeout().count(), c.seconds);
  }
  ::unsetenv(variable.c_str());
}

// The Claude adapter's deadline for its verdict comes before the caller stops waiting, whatever
// time the check is given, the shortest the setting allows included, and is never below three
// quarters of it.
TEST(AccountCheckTimeout, TheClaudeAdaptersDeadlineFitsInsideTheChecksTime) {
  using std::chrono::milliseconds;
  // The expected value is the larger of the time less 1500 ms and three quarters of the time. At
  // 6000 both give 4500; below that the three quarters win (2000 gives 1500, not 500), above it
  // the fixed margin does (7000 gives 5500).
  const struct {
    long check_ms, deadline_ms;
  } cases[] = {{1000, 750}, {2000, 1500}, {6000, 4500}, {7000, 5500}, {12000, 10500}, {3600000, 3598500}};
  for (const auto& c : cases) {
    EXPECT_EQ(login_profiles::readiness_deadline(milliseconds(c.check_ms)).count(), c.deadline_ms) << c.check_ms;
  }
}

// A check's child: a shell script that first writes the id of its group (its own pid) to group_file.
child_process::Command group_noting_check(const std::filesystem::path& group_file, const std::string& script) {
  child_process::Command command("/bin/sh");
  // The path reaches the script through the environment, so it needs no escaping inside the shell
  // text. The id is written first, so it is on record even if the script is ended early.
  command.args({"-c", "echo $$ > \"$GROUP_FILE\"; " + script});
  command.env("GROUP_FILE", group_file.string());
  return command;
}

// A check's runtime may leave helpers running (Claude Code indexes its folder's files): none
// outlives the check.
TEST(AccountCheckOutput, NothingTheCheckStartedOutlivesIt) {
  test_support::TempDir dir;
  // The helper's output goes to /dev/null so that it does not hold the check's output pipes open.
  // The shell itself exits right after the ready line, leaving the sleep as the process that must
  // be ended.
  auto command = group_noting_check(dir / "group", "sleep 300 > /dev/null 2>&1 & echo '{\"status\":\"ready\"}'");
  auto output = login_profiles::account_check_output(std::move(command), std::chrono::seconds(60));
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.success());
  // The group is probed, not the shell's pid, because the shell has already exited by itself and
  // its absence would say nothing about the sleep.
  EXPECT_TRUE(test_support::group_gone_within(test_support::read_pid(dir / "group").value()));
}

// A check that outlasts its time gets the fixed text, and its group is ended; a child that cannot
// start gets the runner's own text.
TEST(AccountCheckOutput, ATimeOutHasItsFixedTextAndEveryOtherFailureTheRunnersText) {
  test_support::TempDir dir;
  // With exec, sleep replaces the shell and keeps the pid that was noted. It would run for 300
  // seconds, so the one-second limit is what ends it.
  auto late = login_profiles::account_check_output(group_noting_check(dir / "group", "exec sleep 300"), std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Account check timed out before receiving a provider response.");
  EXPECT_TRUE(test_support::group_gone_within(test_support::read_pid(dir / "group").value()));

  // The temporary directory is new and empty of such a file, so the start itself fails and the 60
  // seconds play no part.
  auto missing = login_profiles::account_check_output(child_process::Command((dir / "no-such-program").string()),
                                                      std::chrono::seconds(60));
  ASSERT_FALSE(missing);
  // Just the prefix is compared, since the rest is the detail of why the start failed.
  EXPECT_TRUE(missing.error().starts_with("Failed to run Account check: ")) << missing.error();
}

}  // namespace
