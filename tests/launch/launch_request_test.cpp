/*
 * Checks the JSON forms of a launch request, its context, its plan and the record that stores
 * them. Reader tests cover required keys, defaults and the exact error texts. Writer tests cover
 * key order and the absence of the auth token. The remaining tests send records through writer and
 * reader, as objects and as positional arrays, and decode stored text with or without a plan. The
 * order of the fields matters throughout: it decides which missing key is reported first and which
 * array element belongs to which field.
 */
#include <gtest/gtest.h>

#include "launch/launch_records.h"
#include "launch_fixture.h"

namespace {

using agent_launch::AgentLaunchContext;
using agent_launch::AgentLaunchRequest;
using agent_launch::LaunchPlan;
using common::Json;
using launch_test::request_json;
using launch_test::valid_request;

// Removes the optional keys that the valid request fills, and puts a plain string in assistantNode
// to show that the key must exist but may hold any JSON value.
Json only_required() {
  Json json = request_json();
  for (const char* key : {"threadId", "parentNodeId", "userNode"}) json.erase(key);
  json["assistantNode"] = "any value";
  return json;
}

TEST(LaunchRequestReader, ReportsTheFirstFaultWithTheReadersText) {
  struct Case {
    std::string name;
    Json json;
    std::string error;
  };
  // Two keys are missing but one is reported: fields are checked in their declared order, and
  // runId comes before agentType.
  Json missing_two = request_json();
  missing_two.erase("runId");
  missing_two.erase("agentType");
  Json snake = request_json();
  snake.erase("requestId");
  snake["request_id"] = "x";
  Json no_assistant = request_json();
  no_assistant.erase("assistantNode");
  Json null_prompt = request_json();
  null_prompt["userPrompt"] = nullptr;
  // permissionMode has a default, yet an explicit null does not select it: only leaving the key
  // out does.
  Json null_mode = request_json();
  null_mode["permissionMode"] = nullptr;
  Json numeric_thread = request_json();
  numeric_thread["threadId"] = 5;
  Json long_array = Json::array();
  // The first 30 elements fill the fields and the null is the one too many, so the error concerns
  // the length and not a value.
  for (int i = 0; i < 31; ++i) long_array.push_back(i < 30 ? Json("x") : Json(nullptr));
  // The array of three strings reports length 7, not 3. Elements 0 to 2 are present, threadId to
  // baseNodeId (3 to 6) may be absent, and baseCommit at index 7 is the first required field
  // without a value.
  const Case cases[] = {
      {"runId before agentType", missing_two, "missing field `runId`"},
      {"snake_case key is unknown", snake, "missing field `requestId`"},
      {"assistantNode required", no_assistant, "missing field `assistantNode`"},
      {"null text", null_prompt, "invalid type: null, expected a string"},
      {"null defaulted text", null_mode, "invalid type: null, expected a string"},
      {"number for optional text", numeric_thread, "invalid type: integer `5`, expected a string"},
      {"neither object nor array", Json("text"), "invalid type: string \"text\", expected struct AgentLaunchRequest"},
      {"three strings", Json::array({"r", "run", "w"}),
       "invalid length 7, expected struct AgentLaunchRequest with 30 elements"},
      {"31 elements", long_array, "invalid length 31, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto read = json_read::read<AgentLaunchRequest>(c.json);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(LaunchRequestReader, RequiredKeysAloneTakeTheDefaults) {
  Json json = only_required();
  // Unknown keys are skipped whatever they hold, nested arrays and objects included.
  json["unknownObject"] = {{"nested", {1, 2, {{"deep", true}}}}};
  auto request = json_read::read<AgentLaunchRequest>(json);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->permission_mode, "full-access");
  EXPECT_EQ(request->context_policy, "continue");
  EXPECT_EQ(request->context_mode, "active");
  EXPECT_EQ(request->auth_token, "");
  // The free-form JSON fields default to null, not to an empty object.
  EXPECT_TRUE(request->context_manifest.is_null());
  EXPECT_TRUE(request->model_capabilities.is_null());
  EXPECT_TRUE(request->user_node.is_null());
  EXPECT_EQ(request->assistant_node, Json("any value"));
  EXPECT_FALSE(request->thread_id || request->model || request->agent_cli_args || request->thread_title_mode);

  Json empty_mode = only_required();
  empty_mode["permissionMode"] = "";
  // For an optional text null means the same as a missing key, unlike permissionMode, where null
  // is an error.
  empty_mode["threadId"] = nullptr;
  auto kept = json_read::read<AgentLaunchRequest>(empty_mode);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->permission_mode, "");  // only a missing key takes the default
  EXPECT_FALSE(kept->thread_id);
}

TEST(LaunchRequestReader, StoredTextRefusesRepeatedKeysAndNamesThePosition) {
  // Column 20 is the closing quote of the second "runId": the brace is column 1, the first key
  // ends at 8, its value at 12, and the repeated key spans 14 to 20.
  auto repeated = agent_launch::parse_launch_request(R"({"runId":"a","runId":"b"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "duplicate field `runId` at line 1 column 20");  // after the repeated key
  auto missing = agent_launch::parse_launch_request("{\n  \"requestId\": \"r\"\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `runId` at line 3 column 1");
}

// The request has 30 fields and the writer emits 29, leaving out the auth token so that it does
// not reach stored text. Unset optional fields are written as null, which keeps the key list the
// same for each request.
TEST(LaunchRequestWriter, WritesTwentyNineKeysInOrderWithoutTheToken) {
  AgentLaunchRequest request = valid_request();
  request.auth_token = "secret-token";
  request.model = "gpt-5";
  const auto written = agent_launch::to_json(request);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "requestId",      "runId",           "workspaceId",  "threadId",       "parentNodeId",    "contextParentNodeId",
      "baseNodeId",     "baseCommit",      "userNodeId",   "assistantNodeId", "userPrompt",     "agentType",
      "model",          "reasoningEffort", "permissionMode", "loginProfileId", "agentId",        "agentName",
      "agentCliArgs",   "agentPromptFlag", "currentUserId", "traceId",        "contextPolicy",   "contextMode",
      "contextManifest", "modelCapabilities", "threadTitleMode", "userNode",   "assistantNode"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(written["reasoningEffort"].is_null());
  const std::string text = common::to_compact(written);
  EXPECT_EQ(text.find("secret-token"), std::string::npos);

  auto back = agent_launch::parse_launch_request(text);
  ASSERT_TRUE(back) << back.error();
  // The token was not written, so the request read back has the empty default. Without this line
  // the comparison would fail on that field alone.
  request.auth_token.clear();
  EXPECT_EQ(*back, request);
}

// Gives a text in both cases, so an unexpected success shows up as "<no error>" in the comparison
// instead of reading an error that does not exist.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? "<no error>" : result.error();
}

// The turn id is left empty on purpose, so that the round trip covers an absent optional next to
// filled ones.
AgentLaunchContext sample_context() {
  return AgentLaunchContext{"fresh_thread", "cross_provider_fresh_thread", "cross_provider_packet",
                            "cross_provider_fresh_thread", "claude", "thr", std::nullopt, "thr", true, 42, 42};
}

TEST(LaunchRequestRecords, ContextPlanAndRecordRoundTripInBothForms) {
  LaunchPlan plan{{"--node-id", "a1", "prompt"}, sample_context(), Json{{"z", 1}, {"a", nullptr}}};
  agent_launch::DurableLaunchRecord record{valid_request(), plan};
  const auto object_form = agent_launch::to_json(record);
  // The meta was built with "z" first and comes out sorted by key, so the text does not depend on
  // the order of insertion.
  EXPECT_EQ(common::to_compact(object_form["plan"]["meta"]), R"({"a":null,"z":1})");
  EXPECT_EQ(object_form["plan"]["context"]["parentProviderTurnId"], nullptr);
  auto read = json_read::read<agent_launch::DurableLaunchRecord>(Json(object_form));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, record);

  // The positional form: each record as an array of its fields in order.
  Json context_array = Json::array();
  // Walks the written object to collect the values in field order. This works because the writer
  // emits its keys in the same order in which the reader assigns array elements; changing one
  // without the other breaks this test.
  const auto context_object = agent_launch::to_json(plan.context);
  for (const auto& [key, value] : context_object.items()) context_array.push_back(Json(value));
  Json plan_array = Json::array({Json(plan.args), context_array, plan.meta});
  // The forms can be mixed: the request stays an object inside the positional record.
  Json record_array = Json::array({request_json(), plan_array});
  auto positional = json_read::read<agent_launch::DurableLaunchRecord>(record_array);
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->plan, plan);
}

TEST(LaunchRequestRecords, ReaderFaults) {
  Json context = Json(agent_launch::to_json(sample_context()));
  // The four parent fields are optional texts and may be left out. A missing character count,
  // below, is an error.
  Json no_optionals = context;
  for (const char* key : {"parentProvider", "parentProviderThreadId", "parentProviderTurnId", "parentProviderLineageId"})
    no_optionals.erase(key);
  auto optional_absent = json_read::read<AgentLaunchContext>(no_optionals);
  ASSERT_TRUE(optional_absent) << optional_absent.error();
  EXPECT_FALSE(optional_absent->parent_provider);

  Json no_injected = context;
  no_injected.erase("quillbayContextInjectedChars");
  Json negative = context;
  negative["quillbayContextAvailableChars"] = -1;
  // Ten elements for eleven fields. The nulls are valid for the optional parent fields, so the
  // missing last count is the only fault.
  Json ten = Json::array({"a", "b", "c", "d", nullptr, nullptr, nullptr, nullptr, false, 0});
  Json array_meta = {{"args", Json::array()}, {"context", context}, {"meta", Json::array()}};
  EXPECT_EQ(error_of(json_read::read<AgentLaunchContext>(no_injected)), "missing field `quillbayContextInjectedChars`");
  EXPECT_EQ(error_of(json_read::read<AgentLaunchContext>(ten)),
            "invalid length 10, expected struct AgentLaunchContext with 11 elements");
  EXPECT_EQ(error_of(json_read::read<LaunchPlan>(array_meta)), "invalid type: sequence, expected a map");
  EXPECT_FALSE(json_read::read<AgentLaunchContext>(negative));
  // An empty object is a valid meta, whereas the empty array above is refused although it holds
  // just as little.
  auto empty_meta = json_read::read<LaunchPlan>(Json{{"args", Json::array()}, {"context", context}, {"meta", Json::object()}});
  ASSERT_TRUE(empty_meta) << empty_meta.error();
  EXPECT_TRUE(empty_meta->meta.empty());
}

TEST(LaunchRequestDurableRecord, DecodesRecordsAndBareRequests) {
  LaunchPlan plan{{"prompt"}, sample_context(), Json::object()};
  agent_launch::DurableLaunchRecord record{valid_request(), plan};
  const std::string text = common::to_compact(agent_launch::to_json(record));

  // Whitespace after the JSON is accepted; the last test shows that other trailing text is not.
  auto with_plan = agent_launch::decode_durable_record(text + " \n\t");
  ASSERT_TRUE(with_plan) << with_plan.error();
  EXPECT_EQ(with_plan->second, plan);

  // Three stored forms mean "no plan yet": the bare request, a record without the plan key and a
  // record whose plan is null. Each must give the same request and an empty second member.
  for (const std::string& no_plan :
       {common::to_compact(request_json()), common::to_compact(Json{{"request", request_json()}}),
        common::to_compact(Json{{"request", request_json()}, {"plan", nullptr}})}) {
    auto decoded = agent_launch::decode_durable_record(no_plan);
    ASSERT_TRUE(decoded) << decoded.error() << "\n" << no_plan;
    EXPECT_EQ(decoded->first, valid_request());
    EXPECT_FALSE(decoded->second);
  }
}

TEST(LaunchRequestDurableRecord, FailuresCarryTheBareRequestReadersMessage) {
  Json damaged_plan = Json::parse(common::to_compact(
      agent_launch::to_json(agent_launch::DurableLaunchRecord{valid_request(), LaunchPlan{}})));
  // A meta that is an array makes the plan unreadable while the request beside it stays intact.
  damaged_plan["plan"]["meta"] = Json::array();
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "Stored launch request is invalid: missing field `requestId` at line 1 column 2"},
      // A damaged plan is not read as a request without one: the outer object is not a request.
      {common::to_compact(damaged_plan), "Stored launch request is invalid: missing field `requestId` at line 1 column " +
                                             std::to_string(common::to_compact(damaged_plan).size())},
  };
  for (const Case& c : cases) {
    auto decoded = agent_launch::decode_durable_record(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
  // Only the prefix is compared, because the rest is the JSON parser's own wording.
  auto trailing = agent_launch::decode_durable_record(common::to_compact(request_json()) + " x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("Stored launch request is invalid: ")) << trailing.error();
}

}  // namespace
