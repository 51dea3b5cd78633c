/*
 * Checks how a launch request and the stored conversation become a plan: the agent's command line,
 * the context routing chosen for it and the meta recorded with it. Plan tests seed threads and
 * nodes in a real store, vary a copy of the valid request, and build through AgentLaunchService.
 * Expected prompts are assembled from the service's own prompt texts, so they follow the wording
 * in use, while flags and routing are written out literally. The tests at the end need no store:
 * they call the small helpers that pick context nodes, format packet lines, filter artifacts and
 * recognise final run statuses.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "common/ids.h"
#include "db/ledger/run_state.h"
#include "launch/launch_plan.h"
#include "launch/launch_service.h"
#include "launch_fixture.h"

namespace {

using agent_launch::AgentLaunchContext;
using agent_launch::LaunchPlan;
using common::Json;
using launch_test::request_from;
using launch_test::request_json;
using Args = std::vector<std::string>;

// A thread t1 whose codex answer p1 (provider thread thr-1, turn turn-1) follows the user's r1.
class LaunchPlanBuild : public launch_test::LaunchStore {
 protected:
  // The seeds are deliberately untidy: padding around the role, the content and the provider
  // thread id, and a number among the path_ids. The expected values in the tests are trimmed
  // ("User: hello", "thr-1"), so they also prove that the plan cleans what it reads.
  void SetUp() override {
    LaunchStore::SetUp();
    add_thread("t1", "w1");
    add_node("w1", {{"id", "r1"}, {"role", " user "}, {"content", "  hello  "}, {"createdAt", "2026-01-01"},
                    {"threadId", "t1"}});
    // No lineage id is stored here. The routing rows still expect thr-1 as the lineage, which
    // shows that the provider thread id stands in for it.
    add_node("w1", {{"id", "p1"},
                    {"role", "assistant"},
                    {"parentId", "r1"},
                    {"content", "answer"},
                    {"createdAt", "2026-01-02"},
                    {"threadId", "t1"},
                    {"path_ids", {"r1", "p1", 7}},
                    {"llmProvider", "codex"},
                    {"execution_data", {{"meta", {{"provider_thread_id", " thr-1 "}, {"provider_turn_id", "turn-1"}}}}}});
  }

  // A failed build is recorded with its error and yields an empty plan, so callers that index into
  // args depend on the build having succeeded.
  LaunchPlan plan(const Json& json) {
    auto built = agent_launch::AgentLaunchService(store).build_plan(request_from(json));
    EXPECT_TRUE(built) << built.error();
    return built.value_or(LaunchPlan{});
  }
  // Asks the service rather than holding a copy of the text, so a saved override is seen here too.
  // An unknown id gives "<missing>", which makes the comparison that uses it fail readably.
  std::string prompt(std::string_view id) {
    return agent_launch::AgentLaunchService(store).effective_prompt(id).value_or("<missing>");
  }
  // The arguments without the prompt (always last).
  static Args flags(const LaunchPlan& plan) { return Args(plan.args.begin(), plan.args.end() - 1); }
};

// Derives the expected meta from the expected context. On a fresh thread the ids that would tie
// the run to the provider's old thread are null, but the two "_available" keys still report what
// the parent had. For the opencode row, provider_thread_id is null while
// provider_parent_thread_id_available is "thr-1".
Json meta_for(const AgentLaunchContext& c, const std::string& provider, bool injected) {
  const bool fresh = c.provider_thread_strategy == "fresh_thread";
  auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{
      {"provider", provider},
      {"provider_thread_strategy", c.provider_thread_strategy},
      {"provider_thread_strategy_requested", c.provider_thread_strategy_requested},
      {"provider_thread_resume_enabled", c.provider_thread_strategy == "resume"},
      {"provider_context_routing_mode", c.provider_context_routing_mode},
      {"provider_context_routing_reason", c.provider_context_routing_reason},
      {"provider_parent_provider", or_null(c.parent_provider)},
      {"provider_thread_id", fresh ? Json(nullptr) : or_null(c.parent_provider_thread_id)},
      {"provider_source_thread_id", fresh ? Json(nullptr) : or_null(c.parent_provider_thread_id)},
      {"provider_source_turn_id", fresh ? Json(nullptr) : or_null(c.parent_provider_turn_id)},
      {"provider_lineage_id", fresh ? Json(nullptr) : or_null(c.parent_provider_lineage_id)},
      {"provider_parent_thread_id_available", or_null(c.parent_provider_thread_id)},
      {"provider_parent_turn_id_available", or_null(c.parent_provider_turn_id)},
      {"provider_target_turn_id",
       c.provider_thread_strategy == "fork_at_turn" ? or_null(c.parent_provider_turn_id) : Json(nullptr)},
      {"quillbay_context_available_chars", c.quillbay_context_available_chars},
      {"quillbay_context_injected_chars", c.quillbay_context_injected_chars},
      {"quillbay_context_injected", injected},
      {"launch_request_id", "composer:a1"},
  };
}

// Each row runs the same seeded conversation with one change to the request or the store, then
// checks context, flags, meta and the whole prompt. Together the rows cover the fresh, resume and
// fork strategies and the reasons that lead to them.
TEST_F(LaunchPlanBuild, EveryRoutingRow) {
  // What the seeded nodes r1 and p1 become as a packet: 11 characters for the user's line, 2 line
  // breaks and 17 for the answer, so packet.size() is 30. Rows that use the provider's own thread
  // report these 30 as available but 0 as injected.
  const std::string packet = "User: hello\n\nAssistant: answer";
  struct Case {
    std::string name;
    // Applied after the common settings, so a row can replace the agent type or the context
    // parent.
    std::function<void(Json&)> change;
    bool interior_child;
    // Filled by position: strategy, requested strategy, routing mode, reason, then the parent's
    // provider, thread, turn and lineage, the interior flag, and the available and injected
    // character counts. Swapping two neighbouring texts would still compile.
    AgentLaunchContext context;
    Args thread_flags;
    std::string context_text;  // what the envelope holds; empty: no envelope
  };
  const std::optional<std::string> codex = "codex", thr = "thr-1", turn = "turn-1";
  // The requested strategy can differ from the one used: the opencode row asks for
  // cross_provider_fresh_thread, but the command line carries plain fresh_thread. Resume passes
  // only the thread id, whereas a fork needs source thread, lineage and target turn.
  const Case cases[] = {
      {"fresh policy", [](Json& j) { j["contextPolicy"] = "fresh"; }, false,
       {"fresh_thread", "fresh_thread", "none", "fresh_context", codex, thr, turn, thr, false, 0, 0},
       {"--provider-thread-strategy", "fresh_thread"}, ""},
      {"context mode none", [](Json& j) { j["contextMode"] = "none"; }, false,
       {"fresh_thread", "fresh_thread", "none", "context_mode_none", codex, thr, turn, thr, false, 0, 0},
       {"--provider-thread-strategy", "fresh_thread"}, ""},
      {"same provider resumes", [](Json&) {}, false,
       {"resume", "resume", "provider_native_only", "same_provider_thread_reuse", codex, thr, turn, thr, false,
        packet.size(), 0},
       {"--provider-thread-strategy", "resume", "--provider-thread-id", "thr-1"}, ""},
      {"same provider forks from the interior", [](Json&) {}, true,
       {"fork_at_turn", "fork_at_turn", "provider_native_only", "same_provider_thread_reuse", codex, thr, turn, thr,
        true, packet.size(), 0},
       {"--provider-thread-strategy", "fork_at_turn", "--source-provider-thread-id", "thr-1",
        "--source-provider-lineage-id", "thr-1", "--target-provider-turn-id", "turn-1"},
       ""},
      {"other provider gets the packet", [](Json& j) { j["agentType"] = "opencode"; }, false,
       {"fresh_thread", "cross_provider_fresh_thread", "cross_provider_packet", "cross_provider_fresh_thread", codex,
        thr, turn, thr, false, packet.size(), packet.size()},
       {"--provider-thread-strategy", "fresh_thread"}, packet},
      {"no parent, no context", [](Json& j) { j["contextParentNodeId"] = "hidden-or-missing"; }, false,
       {"fresh_thread", "fresh_thread", "none", "no_selected_context", {}, {}, {}, {}, false, 0, 0},
       {"--provider-thread-strategy", "fresh_thread"}, ""},
      {"selected context text", [](Json& j) {
         // With no usable parent node there is nothing to build a packet from, so the text in the
         // manifest is the only source of context.
         j["contextParentNodeId"] = "hidden-or-missing";
         // The count and the text treat the padding differently: the row expects 3 characters, the
         // trimmed length of "abc", while the envelope receives the text with its spaces, 7
         // characters in all.
         j["contextManifest"] = {{"contextText", "  abc  "}};
       }, false,
       {"fresh_thread", "fresh_thread", "quillbay_context", "fresh_thread_with_selected_context", {}, {}, {}, {}, false,
        3, 3},
       {"--provider-thread-strategy", "fresh_thread"}, "  abc  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A user message c1 already hanging under p1 makes p1 an interior node. Resuming would
    // continue after the thread's latest turn, so this row expects a fork at turn-1 instead.
    if (c.interior_child)
      add_node("w1", {{"id", "c1"}, {"role", "user"}, {"parentId", "p1"}, {"threadId", "t1"}});
    Json json = request_json();
    // These defaults select the codex answer p1 as context parent for the same provider, which by
    // itself leads to resume. The row's change runs last and moves the request away from that.
    json["contextParentNodeId"] = "p1";
    json["agentType"] = "codex";
    c.change(json);
    const LaunchPlan built = plan(json);
    EXPECT_EQ(built.context, c.context);
    Args expected = {"--permission-mode", "full-access"};
    expected.insert(expected.end(), c.thread_flags.begin(), c.thread_flags.end());
    expected.insert(expected.end(), {"--node-id", "a1"});
    EXPECT_EQ(flags(built), expected);
    EXPECT_EQ(built.meta, meta_for(c.context, json["agentType"], !c.context_text.empty()));
    // Comparing the objects already covers the keys. The fixed 18 is the base that the session
    // test builds on when it expects 20.
    EXPECT_EQ(built.meta.size(), 18u);

    // The prompt has a fixed order: dependency guard, artifact path, the user's text or the
    // envelope around it, then delegation control and the rlm loop, joined by blank lines.
    const std::string tail = "\n\n" + prompt("delegation_control") + "\n\n" + prompt("rlm_loop");
    std::string body = "Fix the bug";
    if (!c.context_text.empty()) {
      body = prompt("quillbay_context_envelope");
      // 15 and 14 are the lengths of the two placeholders, braces included. If an envelope lacked
      // one, find would return npos and replace would throw, so the test fails instead of passing
      // on an unfilled text.
      body.replace(body.find("{{contextText}}"), 15, c.context_text);
      body.replace(body.find("{{userPrompt}}"), 14, "Fix the bug");
    }
    EXPECT_EQ(built.args.back(), prompt("dependency_guard") + "\n\n" + prompt("artifact_path") + "\n\n" + body + tail);
    // The rows share one store. Leaving c1 in place would keep p1 interior, and later rows that
    // expect false for the interior flag would fail.
    if (c.interior_child) exec("DELETE FROM local_nodes WHERE id = 'c1'");
  }
}

// p1 gets three children, none of which makes it interior: a commit node, a node of thread t2, and
// u1, which is the user node this very launch names. Counting u1 would turn an ordinary
// continuation into a fork once its node had been stored.
TEST_F(LaunchPlanBuild, InteriorTestIgnoresCommitsOtherThreadsAndTheLaunchsOwnNodes) {
  add_node("w1", {{"id", "commit"}, {"role", "assistant"}, {"parentId", "p1"}, {"node_kind", "commit"}, {"threadId", "t1"}});
  add_node("w1", {{"id", "elsewhere"}, {"role", "user"}, {"parentId", "p1"}, {"threadId", "t2"}});
  add_node("w1", {{"id", "u1"}, {"role", "user"}, {"parentId", "p1"}, {"threadId", "t1"}});
  Json json = request_json();
  json["baseNodeId"] = "p1";  // selects the parent when contextParentNodeId is absent
  const LaunchPlan built = plan(json);
  EXPECT_FALSE(built.context.is_branch_from_interior);
  EXPECT_EQ(built.context.provider_thread_strategy, "resume");
  // The flags end with --node-id and its value, so the fourth entry from the end is the name of
  // the pair before them. The routing rows set no baseNodeId and expect no such flag.
  EXPECT_EQ(flags(built).end()[-4], "--target-node-id");
}

// Each search string joins the user's text directly to the prompt expected next, so it checks both
// the position and that nothing slips in between.
TEST_F(LaunchPlanBuild, TitlePromptsComeBeforeDelegation) {
  Json json = request_json();
  json["threadTitleMode"] = "first_thread_message";
  EXPECT_NE(plan(json).args.back().find("Fix the bug\n\n" + prompt("thread_title_first") + "\n\n" + prompt("delegation_control")),
            std::string::npos);
  json["threadTitleMode"] = "none";
  EXPECT_NE(plan(json).args.back().find("Fix the bug\n\n" + prompt("thread_title_none") + "\n\n"), std::string::npos);
  // An unrecognised mode is no error and adds no title prompt: delegation control follows the
  // user's text at once.
  json["threadTitleMode"] = "other";
  EXPECT_NE(plan(json).args.back().find("Fix the bug\n\n" + prompt("delegation_control")), std::string::npos);
}

// Gives the agents nearly the same request and compares complete argument lists, order included.
// Reasoning effort shows the difference best: "high" becomes --reasoning-effort for codex,
// --effort for claude and --variant for opencode.
TEST_F(LaunchPlanBuild, ArgumentListsPerAgentType) {
  struct Case {
    std::string agent;
    std::string mode;
    Args expected;  // "<uuid>" stands for the generated session id
  };
  // Options the plan sets itself appear in both spellings, "--model m" and "--model=a", and must
  // vanish with their values, leaving --keep. Claude also loses the output and print options at
  // the end, while opencode keeps them.
  const std::string user_args =
      "--keep --model m --effort e --variant v --reasoning-effort r --permission-mode x --model=a --effort=b "
      "--variant=c --reasoning-effort=d --dangerously-skip-permissions --output-format json -p --print --verbose "
      "--no-session-persistence";
  // Claude translates the permission mode (safe-write to acceptEdits, fully-isolated to default,
  // full-access to bypassPermissions) and shortens claude-opus-5 to opus. The other two receive
  // both as sent. Claude gets no artifact list, and codex gets no prompt flag.
  const Case cases[] = {
      {"codex", "safe-write",
       {"--keep", "--output-format", "json", "-p", "--print", "--verbose", "--no-session-persistence", "--model",
        "claude-opus-5", "--reasoning-effort", "high", "--permission-mode", "safe-write", "--provider-thread-strategy",
        "fresh_thread", "--node-id", "a1", "--input-artifacts-json",
        R"([{"kind":" image ","storage":{"url":"https://x/y.png"}},{"mimeType":"image/png"}])"}},
      {"claude", "safe-write",
       {"--keep", "--model", "opus", "--effort", "high", "--session-id", "<uuid>", "--permission-mode", "acceptEdits",
        "--provider-thread-strategy", "fresh_thread", "--node-id", "a1", "--prompt-flag"}},
      {"claude", "fully-isolated",
       {"--keep", "--model", "opus", "--effort", "high", "--session-id", "<uuid>", "--permission-mode", "default",
        "--provider-thread-strategy", "fresh_thread", "--node-id", "a1", "--prompt-flag"}},
      {"claude", "full-access",
       {"--keep", "--model", "opus", "--effort", "high", "--session-id", "<uuid>", "--permission-mode",
        "bypassPermissions", "--provider-thread-strategy", "fresh_thread", "--node-id", "a1", "--prompt-flag"}},
      {"opencode", "fully-isolated",
       {"--keep", "--output-format", "json", "-p", "--print", "--verbose", "--no-session-persistence", "--model",
        "claude-opus-5", "--variant", "high", "--permission-mode", "fully-isolated", "--provider-thread-strategy",
        "fresh_thread", "--node-id", "a1", "--input-artifacts-json",
        R"([{"kind":" image ","storage":{"url":"https://x/y.png"}},{"mimeType":"image/png"}])", "--prompt-flag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.mode);
    Json json = request_json();
    json["agentType"] = c.agent;
    json["permissionMode"] = c.mode;
    // Codex accepts the stray-looking "m" here because it is removed together with --model. The
    // unmanaged --output-format stays, without a value.
    json["agentCliArgs"] = c.agent == "codex" ? "--keep --model m --output-format" : user_args;
    json["model"] = "claude-opus-5";
    json["reasoningEffort"] = "high";
    json["agentPromptFlag"] = "--prompt-flag";
    json["modelCapabilities"] = {{"inputModalities", {"text", "image"}}};
    // Of three inputs two survive. The first keeps its padded kind but loses "junk", the text file
    // is left out, and the PNG loses its thumbnail because that holds a data: URL.
    json["contextManifest"] = {{"artifactInputs",
                                {{{"kind", " image "}, {"junk", 1}, {"storage", {{"url", "https://x/y.png"}}}},
                                 {{"kind", "file"}, {"mimeType", "text/plain"}},
                                 {{"mimeType", "image/png"}, {"thumbnail", {{"url", "data:image/png;base64,AA"}}}}}}};
    Args expected = c.expected;
    // Replaces the whole list of the codex row except its last element, the artifact JSON. To
    // change what codex should receive, edit this list and not the one in the table.
    if (c.agent == "codex")  // codex refuses stray values, so its user arguments are flags only
      expected = {"--keep", "--output-format", "--model", "claude-opus-5", "--reasoning-effort", "high",
                  "--permission-mode", "safe-write", "--provider-thread-strategy", "fresh_thread", "--node-id", "a1",
                  "--input-artifacts-json", c.expected.back()};
    const LaunchPlan built = plan(json);
    Args got = flags(built);
    // A generated session id differs on each run, so it is checked for its form and against the
    // meta, then swapped for the placeholder. Anything that is not a UUID stays as it is and fails
    // the comparison below. The loop stops one short of the end because it looks at the following
    // entry.
    for (size_t i = 0; i + 1 < got.size(); ++i)
      if (got[i] == "--session-id" && common::is_uuid_text(got[i + 1])) {
        EXPECT_EQ(built.meta["agent_session_id"], got[i + 1]);
        EXPECT_EQ(built.meta["agent_session_provider"], "claude");
        // The 18 routing keys plus agent_session_id and agent_session_provider.
        EXPECT_EQ(built.meta.size(), 20u);
        got[i + 1] = "<uuid>";
      }
    EXPECT_EQ(got, expected);
  }
}

// A session id among the user's arguments wins: none is generated, and the meta records "mine".
// The model is still shortened for claude, from claude-sonnet-5 to sonnet, and the default
// full-access becomes bypassPermissions.
TEST_F(LaunchPlanBuild, ClaudeKeepsTheUsersSessionIdAndModelsPassAsSent) {
  Json json = request_json();
  json["agentType"] = "claude";
  json["agentCliArgs"] = "--session-id mine";
  json["model"] = "claude-sonnet-5";
  LaunchPlan built = plan(json);
  EXPECT_EQ(flags(built), (Args{"--session-id", "mine", "--model", "sonnet", "--permission-mode", "bypassPermissions",
                                "--provider-thread-strategy", "fresh_thread", "--node-id", "a1"}));
  EXPECT_EQ(built.meta["agent_session_id"], "mine");
  json["agentCliArgs"] = "--session-id --verbose";  // no value after it: no session meta
  built = plan(json);
  EXPECT_FALSE(built.meta.contains("agent_session_id"));
}

// --search passes, so each refusal is due to the second argument alone. The list mixes a bare
// value, the end-of-options mark, a short option and long flags such as --node-id, which the plan
// writes itself.
TEST_F(LaunchPlanBuild, CodexRefusesUserArgumentsThatWouldBecomeThePromptOrReplaceFlags) {
  for (const char* bad : {"value", "--", "--node-id", "--cwd", "--readiness-check", "-x"}) {
    Json json = request_json();
    json["agentCliArgs"] = std::string("--search ") + bad;
    auto built = agent_launch::AgentLaunchService(store).build_plan(request_from(json));
    ASSERT_FALSE(built) << bad;
    EXPECT_EQ(built.error(), std::string("Codex agent arguments must be flags without values; `") + bad + "` is not allowed.");
  }
  Json claude = request_json();
  claude["agentType"] = "claude";
  claude["agentCliArgs"] = "--append value";  // other adapters read values of their own flags
  // Entry 0 is --append, so its value must follow at 1, untouched.
  EXPECT_EQ(flags(plan(claude))[1], "value");
}

// The dependency guard opens the prompt, so overriding it with text that starts with dashes makes
// the whole prompt look like an option. The "--" before it tells codex that only positional
// arguments follow.
TEST_F(LaunchPlanBuild, CodexPromptBeginningWithDashesFollowsTheEndOfOptions) {
  save_overrides(R"([{"id": "dependency_guard", "text": "--rules first"}])");
  Json json = request_json();
  LaunchPlan built = plan(json);
  // Stops the test before the indexing from the end could reach outside a short list.
  ASSERT_GE(built.args.size(), 3u);
  EXPECT_EQ(built.args.end()[-2], "--");
  EXPECT_TRUE(built.args.back().starts_with("--rules first\n\n"));
  json["agentType"] = "opencode";
  built = plan(json);
  // Opencode gets no "--": the last three entries are --node-id, its value and the prompt.
  EXPECT_EQ(built.args.end()[-3], "--node-id");
}

TEST(LaunchPlanEntries, ContextNodesLinesAndImageArtifacts) {
  // c1 is listed as selected and still refused below, because a node that carries a commit is not
  // context. The id is trimmed before the lookup, an empty selection matches nothing, and a
  // numeric id is no match.
  const std::unordered_set<std::string> selected = {"n1", "c1"};
  EXPECT_TRUE(agent_launch::is_selected_context_node(selected, {{"id", " n1 "}}));
  EXPECT_FALSE(agent_launch::is_selected_context_node(selected, {{"id", "c1"}, {"role", "assistant"}, {"commit", {{"sha", "x"}}}}));
  EXPECT_FALSE(agent_launch::is_selected_context_node({}, {{"id", "n1"}}));
  EXPECT_FALSE(agent_launch::is_selected_context_node(selected, {{"id", 5}}));

  // After trimming, only the exact role "user" gives a User line. "User", "system" and a missing
  // role all read as Assistant. Content that is blank after trimming gives no line at all.
  struct Line {
    Json node;
    std::optional<std::string> line;
  } lines[] = {
      {{{"role", " user "}, {"content", " hi "}}, "User: hi"},
      {{{"role", "User"}, {"content", "x"}}, "Assistant: x"},
      {{{"role", "system"}, {"content", "x"}}, "Assistant: x"},
      {{{"content", "x"}}, "Assistant: x"},
      {{{"role", "user"}, {"content", " \n "}}, std::nullopt},
  };
  for (const auto& l : lines) EXPECT_EQ(agent_launch::context_packet_line(l.node), l.line) << l.node.dump();

  // The MIME test is case-sensitive and needs the slash: "image/png" counts, "IMAGE/PNG" and
  // "image" do not. A trimmed kind of image or screenshot is enough by itself, and a value that is
  // not an object is refused.
  struct Artifact {
    Json artifact;
    bool image;
  } artifacts[] = {
      {{{"mimeType", "image/png"}}, true},       {{{"mimeType", "IMAGE/PNG"}}, false},
      {{{"mimeType", "IMAGE/PNG"}, {"kind", "image"}}, true},
      {{{"mimeType", "image"}}, false},          {{{"kind", " screenshot "}}, true},
      {Json("image/png"), false},
  };
  for (const auto& a : artifacts) EXPECT_EQ(agent_launch::is_image_artifact_input(a.artifact), a.image) << a.artifact.dump();
}

// Known keys pass and unknown ones are dropped, at the top level and inside storage. Null values
// and data: URLs go as well, so inline image bytes do not end up on a command line. A thumbnail
// with an ordinary URL is kept whole, including its "w".
TEST(LaunchPlanEntries, SanitizedArtifactsKeepOnlyWhatAnAdapterMaySee) {
  const Json artifact = {{"id", "x"},        {"width", 10},  {"title", nullptr}, {"secret", "drop"},
                         {"storage", {{"backend", "fs"}, {"path", "/a"}, {"key", nullptr}, {"url", "data:abc"}, {"token", "t"}}},
                         {"thumbnail", {{"url", "https://t"}, {"w", 1}}}};
  EXPECT_EQ(agent_launch::sanitize_provider_artifact(artifact),
            Json({{"id", "x"}, {"width", 10}, {"storage", {{"backend", "fs"}, {"path", "/a"}}},
                  {"thumbnail", {{"url", "https://t"}, {"w", 1}}}}));
  // The two nested objects end differently when nothing usable is left: storage stays as an empty
  // object, the thumbnail disappears.
  EXPECT_EQ(agent_launch::sanitize_provider_artifact({{"storage", {{"url", 5}}}, {"thumbnail", {{"url", "data:x"}}}}),
            Json({{"storage", Json::object()}}));
  EXPECT_EQ(agent_launch::sanitize_provider_artifact(Json::array()), Json::object());
}

// The match is exact: "Completed" and " completed" are not final, and neither are
// needs_user_action and finalizing. A status added to the final set has to be added to the first
// list here.
TEST(LaunchPlanTerminalStatuses, ExactlyTheEightFinalStatuses) {
  for (const char* status : {"error", "failed", "completed", "cancelled", "failed_setup", "failed_spawn",
                             "failed_runtime", "failed_finalization"})
    EXPECT_TRUE(db::is_terminal(std::string_view(status))) << status;
  for (const char* status : {"running", "unknown", "needs_user_action", "finalizing", "Completed", " completed", ""})
    EXPECT_FALSE(db::is_terminal(std::string_view(status))) << status;
}

}  // namespace
