// The merge-review records: the strict readers (both forms, key order of errors, the texts), the
// writers (declared order, nulls, indented payloads, compact replies) and the command layer's
// framing of a request that does not read.
#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "common/json.h"
#include "ipc/command_registry.h"
#include "commands/page_commands.h"
#include "merge_review/records.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using common::Json;
using namespace merge_review;

// A complete request in the camelCase form, with its nullable keys written as null. The tests
// derive their variants from it.
const char* kRequest = R"({"repoPath":"/r","targetCommit":"t","sourceCommits":["s1","s2"],
  "files":[{"path":"a.txt","group":"conflicted"}],"sourceLabels":null,"agentType":"codex","agentName":null,
  "cliArgs":null,"promptFlag":null,"selectedModelId":null})";

// Applies a JSON merge patch to a copy of the base. Objects merge key by key, arrays are replaced
// whole, and a null in the patch removes the key instead of storing null.
Json with(const char* base, const Json& patch) {
  Json value = Json::parse(base);
  value.merge_patch(patch);
  return value;
}

TEST(MergeReviewRecords, StartRequestReadsBothFormsAndReportsTheFirstProblem) {
  struct Case {
    const char* name;
    Json value;
    std::string error;  // empty: reads
  };
  Json snake = Json::object();
  const Json camel = Json::parse(kRequest);
  for (auto& [key, value] : camel.items()) {
    std::string snake_key;
    // Turns repoPath into repo_path. The cast is needed because std::isupper is undefined for
    // negative char values.
    for (char c : key) snake_key += std::isupper(static_cast<unsigned char>(c)) ? std::string("_") + char(std::tolower(c)) : std::string(1, c);
    // Only the outer keys are renamed. The reader takes these names for unknown keys, which it
    // ignores like "extra", and so reports the first field it misses, repoPath.
    snake[snake_key] = value;
  }
  // The ten values stand in the order of the record's fields, and the file is itself an array of
  // path and group.
  Json positional = Json::array({"/r", "t", Json::array({"s1"}), Json::array({Json::array({"a.txt", "g"})}), nullptr,
                                 "codex", nullptr, nullptr, nullptr, nullptr});
  // This drops only the last value, a nullable one. An object may leave such a key out, but an
  // array may not: 9 values are refused, and so are the 11 of the next variant.
  Json short_array = positional;
  short_array.erase(short_array.size() - 1);
  Json long_array = positional;
  long_array.push_back(1);
  Json no_group = Json::parse(kRequest);
  no_group["files"][0].erase("group");
  // Where a request has several problems, the expected text shows which is met first.
  // {"repoPath":5} also lacks targetCommit, yet the wrong type is reported. With agentType and
  // files both wrong, the error is about the boolean in agentType, although files comes earlier in
  // the request text, because keys are visited in sorted order.
  const Case cases[] = {
      {"complete", Json::parse(kRequest), ""},
      {"extra key", with(kRequest, {{"extra", 5}}), ""},
      {"nullable keys missing", Json::parse(R"({"repoPath":"/r","targetCommit":"t","sourceCommits":[],"files":[],"agentType":"x"})"), ""},
      {"positional", positional, ""},
      {"snake_case keys", snake, "missing field `repoPath`"},
      {"label not a string", with(kRequest, {{"sourceLabels", {{"s1", 5}}}}), "invalid type: integer `5`, expected a string"},
      {"labels as a list", with(kRequest, {{"sourceLabels", Json::array({"x"})}}), "invalid type: sequence, expected a map"},
      {"cliArgs as a list", with(kRequest, {{"cliArgs", Json::array({"-v"})}}), "invalid type: sequence, expected a string"},
      {"wrong type before a missing field", Json::parse(R"({"repoPath":5})"), "invalid type: integer `5`, expected a string"},
      {"agentType sorts before files", with(kRequest, {{"agentType", true}, {"files", "x"}}), "invalid type: boolean `true`, expected a string"},
      {"short array", short_array, "invalid length 9, expected struct StartMergeReviewRequest with 10 elements"},
      {"long array", long_array, "invalid length 11, expected fewer elements in array"},
      {"file without group", no_group, "missing field `group`"},
      {"not a record", "text", "invalid type: string \"text\", expected struct StartMergeReviewRequest"},
      {"file of the wrong type", with(kRequest, {{"files", Json::array({7})}}), "invalid type: integer `7`, expected struct MergeReviewFileInput"},
  };
  for (const auto& c : cases) {
    auto read = json_read::read<StartMergeReviewRequest>(c.value);
    if (c.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not asked of a
      // request that was read.
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
  // The positional form means the same as the object form, nested positional records included.
  auto from_array = json_read::read<StartMergeReviewRequest>(positional).value();
  // The inner array ["a.txt","g"] has become a file record with path and group.
  EXPECT_EQ(from_array.files, (std::vector<MergeReviewFileInput>{{"a.txt", "g"}}));
  // The seventh value of the array is null and reads as an unset name.
  EXPECT_FALSE(from_array.agent_name);
}

TEST(MergeReviewRecords, SynthesisRecordsReadNestedIssuesAndTheRunnersResult) {
  // In a merge patch the null for runId removes a key, so this request has no runId at all and
  // still has to read.
  Json request = with(kRequest, {{"runId", nullptr},
                                 {"issues", Json::array({Json::parse(R"({"id":"i1","title":"t","summary":"s","riskLevel":"high",
                                    "rationale":"r","affectedFiles":["a.txt"],"options":[{"id":"o1","label":"l","kind":"k"}]})")})},
                                 {"selections", Json::array({Json{{"issueId", "i1"}, {"optionId", "o1"}}})}});
  auto read = json_read::read<SynthesizeMergeResolutionsRequest>(request);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->issues.size(), 1u);
  // The option in the request has no sourceCommit key, and a missing nullable key reads as unset.
  EXPECT_EQ(read->issues[0].options[0].source_commit, std::nullopt);
  EXPECT_EQ(read->selections[0].option_id, "o1");
  // kind is required, unlike sourceCommit. The error comes from an option inside an issue but
  // names only the field, not the path to it.
  request["issues"][0]["options"][0].erase("kind");
  EXPECT_EQ(json_read::read<SynthesizeMergeResolutionsRequest>(request).error(), "missing field `kind`");

  struct Case {
    Json value;
    std::string error;
  };
  // An unknown key is ignored, while both summaryText and resolutions are required, even if the
  // list is empty. A null result is an error and not an empty answer, and an incomplete resolution
  // makes the whole result fail.
  const Case results[] = {
      {Json::parse(R"({"summaryText":"s","resolutions":[],"extra":1})"), ""},
      {Json::parse(R"({"resolutions":[]})"), "missing field `summaryText`"},
      {Json::parse(R"({"summaryText":"s"})"), "missing field `resolutions`"},
      {nullptr, "invalid type: null, expected struct SynthesizeMergeResolutionsResponse"},
      {Json::parse(R"({"summaryText":"s","resolutions":[{"path":"a"}]})"), "missing field `action`"},
  };
  for (const auto& c : results) {
    auto result = json_read::read<SynthesizeMergeResolutionsResponse>(c.value);
    // In the other branch a result that reads although it should not is compared as the text
    // "read". The case then fails with a clear difference, and the loop goes on to the next one.
    if (c.error.empty()) EXPECT_TRUE(result) << result.error();
    else EXPECT_EQ(result ? std::string("read") : result.error(), c.error);
  }
}

TEST(MergeReviewRecords, WritersKeepDeclaredOrderAndNulls) {
  // The last two values are the source content and the base content, left unset so that the
  // compact text below shows them as null.
  MergeReviewSourceContext source{"s1", "s1", "base", "-a", "+a", "t", std::nullopt, std::nullopt};
  MergeReviewPayload payload{"t", {"s1"}, {MergeReviewFileContext{"a.txt", "g", {source}}}};
  const std::string pretty = common::to_pretty(to_json(payload));
  // Sorted keys would put files first, so this beginning proves the declared order as well as the
  // two-space indent.
  EXPECT_TRUE(pretty.starts_with("{\n  \"targetCommit\": \"t\",\n  \"sourceCommits\": [\n    \"s1\"\n  ],\n  \"files\": ["))
      << pretty;
  EXPECT_TRUE(pretty.ends_with("}") && !pretty.ends_with("\n"));
  EXPECT_EQ(common::to_compact(to_json(source)),
            R"({"sourceCommit":"s1","sourceLabel":"s1","baseCommit":"base","targetDiff":"-a","sourceDiff":"+a","targetContent":"t","sourceContent":null,"baseContent":null})");
  // Empty lists keep their keys and are printed as [] on one line, even in the indented form.
  MergeResolutionPayload resolution{"t", {}, {}, {}, {}};
  EXPECT_EQ(common::to_pretty(to_json(resolution)),
            "{\n  \"targetCommit\": \"t\",\n  \"sourceCommits\": [],\n  \"files\": [],\n  \"issues\": [],\n  \"selections\": []\n}");

  // Replies are compact; a resolution without a source commit has no such key, one without content
  // a null.
  SynthesizeMergeResolutionsResponse reply{"s", {{"a.txt", git_workspace::ResolutionAction::Manual, "x", std::nullopt},
                                                 {"b.txt", git_workspace::ResolutionAction::Source, std::nullopt, "c1"}}};
  EXPECT_EQ(common::to_compact(to_json(reply)),
            R"({"summaryText":"s","resolutions":[{"path":"a.txt","action":"manual","content":"x"},{"path":"b.txt","action":"source","content":null,"sourceCommit":"c1"}]})");
  EXPECT_EQ(common::to_compact(to_json(StartMergeReviewResponse{"id"})), R"({"runId":"id"})");
  // What a writer writes, the reader reads back.
  auto request = json_read::read<StartMergeReviewRequest>(Json::parse(kRequest)).value();
  // The request goes through text and not only through a Json value, so writing, parsing and
  // reading are checked together, including fields that are unset and written as null.
  EXPECT_EQ(json_read::read<StartMergeReviewRequest>(Json::parse(common::to_compact(to_json(request)))).value(), request);
}

TEST(MergeReviewRecords, TheCommandLayerFramesARequestThatDoesNotRead) {
  test_support::TempDir dir;
  app::AppHandle& app = test_support::program_lifetime_app(dir / "app");
  command_registry::CommandTable table;
  page_commands::register_merge_review_commands(table);
  // Both commands get an empty object as their request. The end of each message is the record
  // reader's own error, and the command layer puts the argument and command names in front of it.
  const std::pair<const char*, const char*> cases[] = {
      {"start_merge_review", "invalid args `request` for command `start_merge_review`: missing field `repoPath`"},
      {"synthesize_merge_resolutions",
       "invalid args `request` for command `synthesize_merge_resolutions`: missing field `repoPath`"},
  };
  for (const auto& [command, error] : cases) {
    auto reply = command_registry::invoke_and_wait(table, app, command,
                                                   command_registry::Payload::from_json(Json{{"request", Json::object()}}));
    // error() may be asked only of a failed reply, so a command that succeeds ends the test here.
    ASSERT_FALSE(reply) << command;
    EXPECT_EQ(reply.error(), error);
  }
  // Here the request argument itself is absent, so there is no record to read and the error is
  // about the missing key instead of a missing field. Only that part of the text is fixed by the
  // test.
  auto missing = command_registry::invoke_and_wait(table, app, "start_merge_review",
                                                   command_registry::Payload::from_json(Json::object()));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing required key request"), std::string::npos) << missing.error();
}

}  // namespace
