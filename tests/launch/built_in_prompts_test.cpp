/*
 * Checks the texts the launch service hands out for its default prompts: the built-in wording, the
 * stored overrides that replace it, and the filling of {{name}} placeholders. The fixture's
 * prompt() builds a new service over the fixture's store on every call, so overrides saved just
 * before a call decide what that call returns. The list of definitions comes from a free function
 * instead and is compared in order. Byte counts, line counts and opening words are pinned here, so
 * an edit to a built-in text has to be matched by these expectations.
 */
#include <gtest/gtest.h>

#include <array>

#include "launch/built_in_prompts.h"
#include "launch/launch_plan.h"
#include "launch/launch_service.h"
#include "launch_fixture.h"

namespace {

using common::Json;

class BuiltInPrompts : public launch_test::LaunchStore {
 protected:
  // A refused lookup is recorded as a failure with the service's error and gives back an empty
  // text, so the test goes on to its other checks. An id that is expected to be refused must
  // therefore not be looked up through this helper.
  std::string prompt(std::string_view id, agent_launch::PromptVariables variables = {}) {
    auto text = agent_launch::AgentLaunchService(store).effective_prompt(id, variables);
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
  }
};

TEST_F(BuiltInPrompts, SevenDefinitionsWithTheirFixedTexts) {
  auto parsed = Json::parse(agent_launch::built_in_prompt_definitions_json());
  std::vector<std::string> ids;
  for (const Json& definition : parsed) ids.push_back(definition["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"dependency_guard", "artifact_path", "quillbay_context_envelope",
                                           "thread_title_first", "thread_title_none", "delegation_control",
                                           "rlm_loop"}));
  EXPECT_EQ(parsed[2]["variables"], Json({"contextText", "userPrompt"}));

  const std::string guard = prompt("dependency_guard");
  EXPECT_EQ(guard.size(), 675u);
  EXPECT_TRUE(guard.starts_with("Dependency rule: this worktree may contain symlinked dependency/build directories"));
  EXPECT_TRUE(guard.ends_with("stop and tell the user what needs to be run outside this agent worktree."));
  EXPECT_EQ(prompt("thread_title_first"),
            "[Quillbay Thread Title]\nThis is the first user message in a new Quillbay thread. In structured output, "
            "set thread_title to a concise 3-7 word title based only on the latest user request.");
  EXPECT_EQ(prompt("thread_title_none"),
            "[Quillbay Thread Title]\nThis is not the first user message in a new Quillbay thread. In structured "
            "output, set thread_title to null.");

  const std::string envelope = prompt("quillbay_context_envelope");
  // No variables were passed, so both placeholders are still in the text and count toward its size
  // in bytes.
  EXPECT_EQ(envelope.size(), 1019u);
  EXPECT_EQ(std::count(envelope.begin(), envelope.end(), '\n'), 12);
  EXPECT_NE(envelope.find("\n\n[Selected Workspace Context]\n{{contextText}}\n\n[Latest User Request]\n{{userPrompt}}\n\n"
                          "Follow the latest user request."),
            std::string::npos);

  // The three texts written from their descriptions: headings, paragraphs and the tools they name.
  struct Described {
    const char* id;
    const char* heading;
    // Lines in the whole text, blank ones between paragraphs included: "a\n\nb" would count as 3.
    size_t paragraph_lines;
    std::vector<const char*> names;
  } described[] = {
      {"artifact_path", "[Quillbay File And Output Rules]\n\nFile editing:", 7, {"show_output", "/home/.../.quillbay/worktrees/..."}},
      {"delegation_control", "[Quillbay Delegation]\n", 5,
       {"spawn_thread", "send_message", "parent_node_id", "show_thread", "wait_for_agents", "stop_agent",
        "working_memory_put", "working_memory_list", "graph_query", "save_as", "return_mode='handle'", "graph_read_result"}},
      {"rlm_loop", "[Quillbay RLM Loop]\n", 4,
       {"graph_query", "save_as", "return_mode='handle'", "graph_read_result", "spawn_thread", "send_message",
        "working_memory_put", "working_memory_list", "working_memory_delete"}},
  };
  for (const auto& d : described) {
    const std::string text = prompt(d.id);
    EXPECT_TRUE(text.starts_with(d.heading)) << d.id;
    // The last line has no newline of its own, which the next check confirms, hence the added one.
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1, d.paragraph_lines) << d.id;
    EXPECT_FALSE(text.ends_with("\n")) << d.id;
    for (const char* name : d.names) EXPECT_NE(text.find(name), std::string::npos) << d.id << " lacks " << name;
  }
}

TEST_F(BuiltInPrompts, OverridesReplaceTextsTrimmedAndNeverAddPrompts) {
  // For rlm_loop the first entry is blank once trimmed and is passed over, the second matches
  // after its id is trimmed and wins, and the third comes too late. An entry without a text leaves
  // the built-in one in place.
  save_overrides(R"([
    "not an object",
    {"id": "rlm_loop", "text": "   "},
    {"id": " rlm_loop ", "text": "  first real override  ", "updatedAt": 1},
    {"id": "rlm_loop", "text": "second override"},
    {"id": "thread_title_none"},
    {"id": "made_up", "text": "anything"}
  ])");
  EXPECT_EQ(prompt("rlm_loop"), "first real override");
  EXPECT_TRUE(prompt("thread_title_none").starts_with("[Quillbay Thread Title]"));
  auto unknown = agent_launch::AgentLaunchService(store).effective_prompt("made_up");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown default prompt made_up.");

  save_overrides("[]");
  EXPECT_TRUE(prompt("rlm_loop").starts_with("[Quillbay RLM Loop]"));
  // Text that is not JSON cannot be saved through the command; stored by another writer it is ignored.
  exec("UPDATE local_app_kv SET value = 'not json' WHERE key = 'default_prompt_overrides'");
  EXPECT_TRUE(prompt("rlm_loop").starts_with("[Quillbay RLM Loop]"));
}

TEST_F(BuiltInPrompts, PlaceholdersFillInOrderWithoutRescanning) {
  save_overrides(R"([{"id": "quillbay_context_envelope", "text": "C={{contextText}} U={{userPrompt}} K={{ contextText }} X={{other}}"}])");
  // Filling contextText first gives "C=ctx {{userPrompt}} {{contextText}}", and filling userPrompt
  // then reaches the inserted placeholder as well. With the two pairs swapped, that inner
  // {{userPrompt}} would stay unfilled.
  const std::array<std::pair<std::string_view, std::string_view>, 2> variables = {
      {{"contextText", "ctx {{userPrompt}} {{contextText}}"}, {"userPrompt", "msg"}}};
  // contextText goes first, so a {{userPrompt}} inside it is filled too; its own placeholder is not
  // rescanned; blanks inside braces and unknown names stay.
  EXPECT_EQ(prompt("quillbay_context_envelope", variables),
            "C=ctx msg {{contextText}} U=msg K={{ contextText }} X={{other}}");
}

}  // namespace
