// Thread selection in process: the request each strategy sends, what it reports, the reuse
// failures that send nothing, and the sandbox settings of the permission modes.
#include "codex_adapter/thread_selection.h"

#include <gtest/gtest.h>

namespace {

using codex_adapter::AdapterArgs;
using common::Json;

// Gathers what one call of select_thread does: the requests it sends, the lines it reports and how
// it ends. The tests run it through select, which answers from a prepared reply, so no app-server
// is needed. A call ends with a choice, with an error, or with neither; in the last case the
// reported lines alone tell what went wrong.
struct Selection {
  std::vector<std::pair<std::string, Json>> requests;
  std::vector<Json> lines;
  std::optional<codex_adapter::ThreadChoice> choice;
  std::optional<codex_adapter::AdapterError> error;
};

// Every request gets the same reply, so by default the thread id that comes back is NEW, even when
// OLD or SRC was asked for. That lets the tests tell the id sent from the id received.
Selection select(const AdapterArgs& args, codex_adapter::AdapterResult<Json> reply = Json{{"thread", {{"id", "NEW"}}}}) {
  Selection out;
  codex_adapter::TurnState state;
  auto request = [&](const std::string& method, const Json& params) -> codex_adapter::AdapterResult<Json> {
    // Recorded before the reply is given, so a request that is refused still counts.
    out.requests.emplace_back(method, params);
    return reply;
  };
  auto result = codex_adapter::select_thread(args, codex_adapter::sandbox_settings(args.permission_mode, args.cwd), state,
                                             request, [&](const Json& line) { out.lines.push_back(line); });
  if (result)
    out.choice = *result;
  else
    out.error = result.error();
  return out;
}

// The permission mode is left at its default, for which the tests below expect danger-full-access.
AdapterArgs args_with(std::optional<std::string> strategy, std::optional<std::string> thread = std::nullopt,
                      std::optional<std::string> source = std::nullopt, std::optional<std::string> target = std::nullopt) {
  AdapterArgs args;
  args.model = "m";
  args.cwd = "/w";
  args.provider_thread_strategy = strategy;
  args.provider_thread_id = thread;
  args.source_provider_thread_id = source;
  args.target_provider_turn_id = target;
  return args;
}

TEST(ThreadSelection, EachStrategySendsItsRequest) {
  // Strategy names are accepted in another case or with a leading space, as " Resume" and
  // "FORK_AT_TURN" show, and are reported in their plain form. Where both OLD and SRC are given,
  // the source thread wins, in the request and in the lineage.
  struct Case {
    std::optional<std::string> strategy, thread, source, target;
    const char* method;
    Json params;
    const char* selected;
    // A fresh thread begins its own lineage under the new id; a resumed or forked one is filed
    // under the thread it came from.
    Json lineage;
  } cases[] = {
      {std::nullopt, {}, {}, {}, "thread/start", {{"cwd", "/w"}, {"model", "m"}, {"sandbox", "danger-full-access"}}, "fresh_thread", "NEW"},
      {"fresh_thread_with_selected_context", {}, {}, {}, "thread/start", {{"cwd", "/w"}, {"model", "m"}, {"sandbox", "danger-full-access"}}, "fresh_thread", "NEW"},
      {" Resume", "OLD", {}, {}, "thread/resume", {{"threadId", "OLD"}, {"cwd", "/w"}, {"model", "m"}, {"sandbox", "danger-full-access"}}, "resume", "OLD"},
      {"resume", "OLD", "SRC", {}, "thread/resume", {{"threadId", "SRC"}, {"cwd", "/w"}, {"model", "m"}, {"sandbox", "danger-full-access"}}, "resume", "SRC"},
      {"FORK_AT_TURN", {}, "SRC", "U1", "thread/fork",
       {{"threadId", "SRC"}, {"lastTurnId", "U1"}, {"cwd", "/w"}, {"model", "m"}, {"sandbox", "danger-full-access"}}, "fork_at_turn", "SRC"},
  };
  for (const auto& c : cases) {
    Selection s = select(args_with(c.strategy, c.thread, c.source, c.target));
    SCOPED_TRACE(c.strategy.value_or("(none)"));
    ASSERT_TRUE(s.choice);
    ASSERT_EQ(s.requests.size(), 1u);
    EXPECT_EQ(s.requests[0].first, c.method);
    // The whole parameters are compared, so a key sent without need, such as config when no effort
    // is set, fails here.
    EXPECT_EQ(s.requests[0].second, c.params);
    ASSERT_EQ(s.lines.size(), 3u);
    const Json meta = s.lines[0]["meta"];
    // The checks below name only some of the keys; the count catches one that is added or lost.
    EXPECT_EQ(meta.size(), 17u);
    EXPECT_EQ(meta["provider_thread_strategy"], c.selected);
    EXPECT_EQ(meta["provider_initial_strategy_selected"], c.selected);
    EXPECT_EQ(meta["provider_lineage_id"], c.lineage);
    // Wrapped in a string so that the text is compared, not two pointers.
    EXPECT_EQ(meta["provider_thread_resume_enabled"], std::string(c.method) == "thread/resume");
    // Only a fork reports this id. Both branches are made Json because the conditional needs one
    // common type.
    EXPECT_EQ(meta["provider_forked_thread_id"], std::string(c.method) == "thread/fork" ? Json("NEW") : Json(nullptr));
    EXPECT_FALSE(s.lines[0].contains("timestamp"));
    EXPECT_EQ(s.lines[1], (Json{{"provider", "codex"}, {"session_id", "NEW"}, {"transport", "app_server"}, {"type", "session"}}));
    EXPECT_EQ(s.lines[2]["details"], (Json{{"provider_thread_id", "NEW"}, {"strategy", c.selected}}));
  }

  AdapterArgs effort = args_with(std::nullopt);
  effort.reasoning_effort = "high";
  // A lineage id that is handed in takes precedence over NEW, which a fresh thread would otherwise
  // get.
  effort.source_provider_lineage_id = "LIN";
  Selection s = select(effort);
  EXPECT_EQ(s.requests[0].second["config"], (Json{{"model_reasoning_effort", "high"}}));
  EXPECT_EQ(s.lines[0]["meta"]["provider_lineage_id"], "LIN");
  EXPECT_EQ(s.lines[0]["meta"]["provider_reasoning_effort"], "high");
}

TEST(ThreadSelection, ReuseFailuresSendNothing) {
  // In the second row the turn id is there and the thread is not, so the thread is reported
  // missing and the turn is still echoed. In the third, OLD alone serves as the source thread,
  // which leaves only the turn to complain about.
  struct Case {
    AdapterArgs args;
    const char* reason;
    const char* message;
    Json source_thread, source_turn;
  } cases[] = {
      {args_with("resume"), "provider_source_thread_missing",
       "Codex could not resume the provider thread because Quillbay did not have a source provider thread id for the parent node.",
       nullptr, nullptr},
      {args_with("fork_at_turn", {}, {}, "U1"), "provider_source_thread_missing",
       "Codex could not fork_at_turn the provider thread because Quillbay did not have a source provider thread id for the "
       "parent node.",
       nullptr, "U1"},
      {args_with("fork_at_turn", "OLD"), "provider_target_turn_missing",
       "Codex could not fork at the selected branch point because Quillbay did not have its provider turn id.", "OLD", nullptr},
  };
  for (const auto& c : cases) {
    Selection s = select(c.args);
    SCOPED_TRACE(c.message);
    // A reuse failure is not an adapter error: the call succeeds with an empty choice, so a caller
    // has to check for that as well as for an error.
    ASSERT_TRUE(s.choice.has_value() == false && !s.error);
    EXPECT_TRUE(s.requests.empty());
    ASSERT_EQ(s.lines.size(), 3u);
    const Json meta = s.lines[0]["meta"];
    // The strategy reported is "fail", not the one that was asked for; the reason code tells the
    // cases apart.
    EXPECT_EQ(meta["provider_thread_strategy"], "fail");
    EXPECT_EQ(meta["provider_fallback_reason_code"], c.reason);
    EXPECT_EQ(meta["provider_error_code"], "provider_thread_reuse_failed");
    EXPECT_EQ(meta["provider_source_thread_id"], c.source_thread);
    EXPECT_EQ(meta["provider_source_turn_id"], c.source_turn);
    EXPECT_EQ(s.lines[1]["content"], c.message);
    // The closing line carries the reason code as its stop reason and the full message as its
    // content, with a null thread id because no thread was chosen.
    EXPECT_EQ(s.lines[2]["provider_stop_reason"], c.reason);
    EXPECT_EQ(s.lines[2]["final_content"], c.message);
    EXPECT_EQ(s.lines[2]["provider_thread_id"], nullptr);
  }
}

TEST(ThreadSelection, FailedRequestsEndTheRunWithoutAFallback) {
  // One request and no lines: a resume that is turned down is not followed by thread/start, and
  // nothing is reported before the reply is known to be good.
  Selection rejected = select(args_with("resume", "OLD"), codex_adapter::adapter_fail("codex_jsonrpc_error", "no such thread"));
  ASSERT_TRUE(rejected.error);
  EXPECT_EQ(rejected.error->code, "codex_jsonrpc_error");
  EXPECT_EQ(rejected.requests.size(), 1u);
  EXPECT_TRUE(rejected.lines.empty());
  // Here the request succeeds but its thread has no id, which is treated as a protocol error and
  // also leaves no lines behind.
  Selection no_id = select(args_with(std::nullopt), Json{{"thread", Json::object()}});
  ASSERT_TRUE(no_id.error);
  EXPECT_EQ(no_id.error->code, "codex_protocol_error");
  EXPECT_TRUE(no_id.lines.empty());
}

TEST(ThreadSelection, SandboxByPermissionMode) {
  // Modes are compared exactly as written, unlike strategies: "Safe-Write" is not safe-write and
  // gets the same settings as no mode at all.
  struct Case {
    std::optional<std::string> mode;
    const char* sandbox;
    // The two workspace-write modes share a sandbox name and differ only here: safe-write has
    // network access and a readOnlyAccess entry, fully-isolated has neither. Their one writable
    // root is the working directory passed in.
    Json policy;
  } cases[] = {
      {"safe-write", "workspace-write",
       {{"type", "workspaceWrite"}, {"writableRoots", {"/w"}}, {"networkAccess", true}, {"readOnlyAccess", {{"type", "fullAccess"}}}}},
      {"fully-isolated", "workspace-write", {{"type", "workspaceWrite"}, {"writableRoots", {"/w"}}, {"networkAccess", false}}},
      {"full-access", "danger-full-access", {{"type", "dangerFullAccess"}}},
      {"Safe-Write", "danger-full-access", {{"type", "dangerFullAccess"}}},
      {std::nullopt, "danger-full-access", {{"type", "dangerFullAccess"}}},
  };
  for (const auto& c : cases) {
    auto settings = codex_adapter::sandbox_settings(c.mode, "/w");
    // This is the text the thread requests above carry as "sandbox"; the policy is a separate
    // setting that those requests do not include.
    EXPECT_EQ(settings.thread_sandbox, c.sandbox) << c.mode.value_or("(none)");
    EXPECT_EQ(settings.sandbox_policy, c.policy) << c.mode.value_or("(none)");
  }
}

}  // namespace
