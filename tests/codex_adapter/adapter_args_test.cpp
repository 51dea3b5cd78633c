// The adapter's command line, one table: values taken whatever they look like, ignored flags, the
// prompt's start, the end of options, and the two parse errors.
#include "codex_adapter/adapter_args.h"

#include <gtest/gtest.h>

namespace codex_adapter {
namespace {

using common::Json;

// A row names permission_mode just when it expects one. The member's nullopt default makes the
// other rows check that the option stays unset.
TEST(AdapterArgs, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> argv;
    std::string model;
    std::string prompt;
    std::optional<std::string> permission_mode = std::nullopt;
  };
  // The prompt is the remaining arguments joined by single spaces, counting empty ones: for
  // "--unknown", "", "b" the flag is dropped, then "" and "b" join to " b". A row with an empty
  // prompt is still a successful parse.
  const std::vector<Case> cases = {
      {{}, "gpt-5.4", ""},
      {{"--model", "--cwd"}, "--cwd", ""},                                       // a value is taken as is
      {{"--model", "a", "--model", "b", "go"}, "b", "go"},                        // the last value wins
      {{"--model=x", "fix", "it"}, "gpt-5.4", "fix it"},                          // joined form is ignored
      {{"fix", "--model", "x", "now"}, "gpt-5.4", "fix --model x now"},           // flags inside the prompt
      {{"--unknown", "", "b"}, "gpt-5.4", " b"},                                  // empty argument starts it
      {{"-", "x"}, "gpt-5.4", "- x"},                                             // so does a single dash
      {{"--", "--model", "x"}, "gpt-5.4", "--model x"},                           // "--" ends the options
      {{"--model", "m", "--"}, "m", ""},                                          // a final "--" is ignored
      {{"--permission-mode", "safe-write", "hi"}, "gpt-5.4", "hi", "safe-write"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the argument list itself labels a failure.
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    auto args = parse_adapter_args(c.argv);
    // ASSERT leaves the test here because the lines below read through args, which holds no value
    // after a parse error.
    ASSERT_TRUE(args) << args.error().message;
    EXPECT_EQ(args->model, c.model);
    EXPECT_EQ(args->prompt, c.prompt);
    EXPECT_EQ(args->permission_mode, c.permission_mode);
  }
}

TEST(AdapterArgs, ReadsEveryFlagAndTheArtifactList) {
  // The blanks in " /w " are deliberate: the value must come back untrimmed.
  auto args = parse_adapter_args({"--cwd", " /w ", "--node-id", "n", "--target-node-id", "t", "--reasoning-effort", "low",
                                  "--provider-thread-id", "p", "--provider-thread-strategy", "fork",
                                  "--source-provider-thread-id", "s", "--source-provider-lineage-id", "l",
                                  "--target-provider-turn-id", "tt", "--raw-events", "--readiness-check",
                                  "--rate-limits-read", "--list-models", "--input-artifacts-json", R"([{"a":1},{"b":2}])"});
  ASSERT_TRUE(args) << args.error().message;
  EXPECT_EQ(args->cwd, " /w ");
  EXPECT_EQ(args->node_id, "n");
  EXPECT_EQ(args->target_node_id, "t");
  EXPECT_EQ(args->reasoning_effort, "low");
  EXPECT_EQ(args->provider_thread_id, "p");
  EXPECT_EQ(args->provider_thread_strategy, "fork");
  EXPECT_EQ(args->source_provider_thread_id, "s");
  EXPECT_EQ(args->source_provider_lineage_id, "l");
  EXPECT_EQ(args->target_provider_turn_id, "tt");
  EXPECT_TRUE(args->raw_events && args->readiness_check && args->rate_limits_read && args->list_models);
  // Each inner brace pair becomes a Json object, so the array's elements are compared one by one
  // and in order.
  EXPECT_EQ(args->input_artifacts, (std::vector<Json>{{{"a", 1}}, {{"b", 2}}}));

  // Valid JSON that is not an array is accepted and leaves the list empty. Text that does not
  // parse at all is an error, as the next test shows.
  auto object = parse_adapter_args({"--input-artifacts-json", R"({"a":1})"});
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->input_artifacts.empty());
  EXPECT_FALSE(object->cwd.empty());  // the working directory by default
}

// A missing value is an error just while options are still being read.
TEST(AdapterArgs, RefusesAMissingValueAndArtifactsThatAreNotJson) {
  EXPECT_EQ(parse_adapter_args({"--model"}).error(), AdapterError::make("bad_args", "Missing value for --model"));
  // "x" has already started the prompt, so the "--model" after it is ordinary text and needs no
  // value.
  EXPECT_EQ(parse_adapter_args({"x", "--model"}).value().prompt, "x --model");
  auto bad = parse_adapter_args({"--input-artifacts-json", "not json"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_args");
  EXPECT_TRUE(bad.error().message.starts_with("Invalid --input-artifacts-json value: ")) << bad.error().message;
  // The detail after the prefix is the JSON parser's own wording. The test asks that there be
  // some, without fixing the text.
  EXPECT_GT(bad.error().message.size(), std::string("Invalid --input-artifacts-json value: ").size());
}

}  // namespace
}  // namespace codex_adapter
