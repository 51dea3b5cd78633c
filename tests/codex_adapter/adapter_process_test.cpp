// The built executable in adapter mode: the exact error pair, exit codes and the one-line probes,
// as the application's callers see them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "codex_adapter/fake_app_server.h"
#include "common/json.h"
#include "support/run_command.h"

namespace {

using common::Json;

// Splits at line breaks and drops the breaks. After the loop start is just past the last break, so
// it equals the size for empty text or text that ends with a break. For "a\nb" start is 2 and the
// size 3: the check fails and "b" is not returned.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop condition assigns nl before the body or the step reads it, so its missing initial
  // value does no harm.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "output must end with a line break";
  return lines;
}

// The line with every "timestamp" number written as N.
std::string without_time(const std::string& line) {
  // The key is matched with its quotes and colon and no space after it, which suits compact JSON.
  static constexpr std::string_view kKey = "\"timestamp\":";
  std::string out;
  size_t from = 0;
  for (size_t at = line.find(kKey); at != std::string::npos; at = line.find(kKey, from)) {
    // In "timestamp":17,"type" digits stands at the 1 and end stops at the comma. If the value is
    // not a number, end stays equal to digits, no N is written, and the comparison with the
    // expected line fails.
    size_t digits = at + kKey.size(), end = digits;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    // Copies from the end of the previous number through the colon, so the text between two
    // timestamps is kept unchanged.
    out.append(line, from, digits - from);
    out += end > digits ? "N" : "";
    from = end;
  }
  return out + line.substr(from);
}

// Takes the arguments by value so that the program path and the mode flag can be put in front.
// Tests pass just what follows the mode flag.
test_support::CommandResult adapter(std::vector<std::string> args) {
  args.insert(args.begin(), {QB_APP_PATH, "--quillbay-codex-adapter"});
  return test_support::run_command(args);
}

TEST(AdapterProcess, WithoutTheManagedPathWritesTheErrorPair) {
  const std::string error =
      R"({"content":"Codex adapter failed: Quillbay did not provide its managed Codex runtime path.","provider_error_code":"codex_cli_missing","timestamp":N,"type":"error"})";
  const std::string stop =
      R"({"final_content":"","provider_status":"failed","provider_stop_reason":"error","provider_thread_id":null,"provider_turn_id":null,"timestamp":N,"type":"provider_stop"})";
  // The flag is absent, then present without a value, then present with a value but behind
  // "--model". The last row shows that a path given after other arguments does not count.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--quillbay-managed-codex-bin"}, {"--model", "m", "--quillbay-managed-codex-bin", "/x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto run = adapter(args);
    EXPECT_EQ(run.exit_code, 1);
    auto lines = lines_of(run.out);
    // ASSERT guards the two index reads below, which would run past the end if fewer lines came
    // back.
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // Comparing text and not parsed JSON also fixes the key order and the spacing.
    EXPECT_EQ(without_time(lines[0]), error);
    EXPECT_EQ(without_time(lines[1]), stop);
  }
}

TEST(AdapterProcess, ParseErrorsAndProbeFailuresEndAsTheirCallersExpect) {
  // The managed path is given so that the run gets past the check for it. The expected code is
  // bad_args and not codex_cli_missing, so the parse error is what gets reported.
  auto missing_value = adapter({"--quillbay-managed-codex-bin", "/x", "--model"});
  EXPECT_EQ(missing_value.exit_code, 1);
  ASSERT_EQ(lines_of(missing_value.out).size(), 2u);
  EXPECT_EQ(Json::parse(lines_of(missing_value.out)[0])["content"], "Codex adapter failed: Missing value for --model");
  EXPECT_EQ(Json::parse(lines_of(missing_value.out)[0])["provider_error_code"], "bad_args");

  // Readiness always answers one line with exit 0, and wins over the other mode flags.
  auto readiness = adapter({"--quillbay-managed-codex-bin", "/nowhere/codex", "--list-models", "--readiness-check"});
  EXPECT_EQ(readiness.exit_code, 0);
  ASSERT_EQ(lines_of(readiness.out).size(), 1u);
  EXPECT_EQ(Json::parse(readiness.out)["status"], "cli_missing");

  // The same missing program is reported in three ways. Readiness puts it in its status and exits
  // 0, the model list writes the error pair and exits 1, and the rate limits leave standard output
  // empty, write to standard error and exit 1.
  auto models = adapter({"--quillbay-managed-codex-bin", "/nowhere/codex", "--list-models"});
  EXPECT_EQ(models.exit_code, 1);
  ASSERT_EQ(lines_of(models.out).size(), 2u);
  EXPECT_EQ(Json::parse(lines_of(models.out)[0])["provider_error_code"], "codex_cli_missing");

  auto limits = adapter({"--quillbay-managed-codex-bin", "/nowhere/codex", "--rate-limits-read"});
  EXPECT_EQ(limits.exit_code, 1);
  EXPECT_EQ(limits.out, "");
  EXPECT_EQ(limits.err,
            "Codex rate limit refresh failed: Quillbay's managed Codex runtime is missing or invalid at `/nowhere/codex`. "
            "Open Runtime Health and repair Codex, then retry.\n");
}

TEST(AdapterProcess, ProbeLinesAreCompactWithSortedKeys) {
  // The session puts the script into this process's environment, from which the adapter and then
  // the fake program receive it. It must outlive both runs, because its destructor unsets the
  // variables. Each method maps to a list of action lists, here a single reply.
  fake_codex::Session session(common::Json{{"account/rateLimits/read", {{fake_codex::reply({{"rateLimits", nullptr}})}}},
                               {"model/list", {{fake_codex::reply({{"data", {{{"id", "m"}, {"displayName", "M"}}}}})}}}});
  auto limits = adapter({"--quillbay-managed-codex-bin", fake_codex::program(), "--rate-limits-read"});
  EXPECT_EQ(limits.exit_code, 0) << limits.err;
  // A null "rateLimits" in the reply is not a failure: the line still has its full set of keys,
  // with null for what is unknown.
  EXPECT_EQ(limits.out,
            R"({"credits":null,"kind":"codex","limitId":null,"limitName":null,"planType":null,"primary":null,"secondary":null})"
            "\n");
  auto models = adapter({"--quillbay-managed-codex-bin", fake_codex::program(), "--list-models"});
  EXPECT_EQ(models.exit_code, 0) << models.err;
  auto lines = lines_of(models.out);
  ASSERT_EQ(lines.size(), 1u);
  Json catalog = Json::parse(lines[0]);
  // Printing the parsed value again gives the compact sorted form, so equality holds only if the
  // line already had it.
  EXPECT_EQ(lines[0], common::to_compact(catalog));  // compact, keys in byte order at every depth
  EXPECT_TRUE(lines[0].starts_with(R"({"checkedAt":)"));
  EXPECT_NE(lines[0].find(R"({"canonicalModelId":"m","checkedAt":)"), std::string::npos);
}

TEST(AdapterProcess, AReaderThatWentAwayDoesNotKillTheAdapter) {
  // The reader exits at once; the adapter's line then meets a closed pipe (SIGPIPE unless ignored).
  auto run = test_support::run_command(
      {"bash", "-c", R"("$APP" --quillbay-codex-adapter --quillbay-managed-codex-bin /nowhere --readiness-check | (exit 0); echo "${PIPESTATUS[0]}")"},
      "", {{"APP", QB_APP_PATH}});
  // PIPESTATUS[0] is the adapter's own exit code. The plain status of the pipeline would be that
  // of the reader, which is 0 whatever the adapter does. An adapter killed by SIGPIPE would show
  // as 141, which is 128 + 13. PIPESTATUS is a bash array, hence bash and not sh.
  EXPECT_EQ(run.out, "0\n") << run.err;
}

}  // namespace
