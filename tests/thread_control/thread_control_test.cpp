/*
 * Checks the thread-control service from its pure value helpers outward: the caller check, run
 * status, target and request lookup, node writes, and then the show_thread, stop_agent and
 * wait_for_agents tools. Store-backed tests seed nodes and ledger rows and register live sessions
 * around child processes. Most then go through call(), whose caller defaults to "orch", so a test
 * that expects a tool to run must first add node orch and make it live. Stops and activity holds
 * land in recording seams, and emitted events in a list that taken_events() empties. The wait
 * tests start a call asynchronously, poll until it is parked, change registry and ledger state,
 * and bump the activity watch last.
 */
#include "thread_control/thread_control_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/eventually.h"
#include "thread_control/thread_control_values.h"
#include "thread_control_fixture.h"

namespace {

using common::Json;
using thread_control::RunStatus;
using thread_control_test::ThreadControlFixture;

// ---- Rules without a store ---------------------------------------------------------------------

TEST(ThreadControlValues, TerminalStatusesAndWaitConditions) {
  for (std::string s : {"error", "failed", "completed", "cancelled", "failed_setup", "failed_spawn", "failed_runtime",
                        "failed_finalization"})
    EXPECT_TRUE(thread_control::is_terminal(s)) << s;
  // Matching is exact: a capital letter or a leading space makes a finished status count as
  // unfinished. "finalizing" and "needs_user_action" are not terminal either, so a wait for
  // all_done goes on through them.
  for (std::string s : {"running", "unknown", "needs_user_action", "finalizing", "Completed", " completed"})
    EXPECT_FALSE(thread_control::is_terminal(s)) << s;

  auto status = [](std::string s, bool running = false) { return RunStatus{"a", std::move(s), running, {}}; };
  struct Case {
    std::string condition;
    std::vector<RunStatus> statuses;
    bool holds;
  };
  // Done means a terminal status and no live child, while any_failed looks at the status alone:
  // failed_runtime with running=true already satisfies it. Cancelled is not a failure, but an
  // unlisted name such as failed_something_new is one. Over an empty list all_done holds and
  // any_done does not. An unknown condition such as ANY_DONE is simply false here; the wait tool
  // refuses it with an error before it waits.
  const std::vector<Case> cases = {
      {"all_done", {}, true},
      {"any_done", {}, false},
      {"all_done", {status("completed"), status("cancelled")}, true},
      {"all_done", {status("completed"), status("running", true)}, false},
      {"all_done", {status("completed", true)}, false},  // still has a live child
      {"any_done", {status("completed", true)}, false},
      {"any_done", {status("cancelled"), status("running", true)}, true},
      {"any_failed", {status("cancelled")}, false},
      {"any_failed", {status("failed_runtime", true)}, true},
      {"any_failed", {status("failed_something_new")}, true},
      {"any_failed", {status("completed"), status("error")}, true},
      {"ANY_DONE", {status("completed")}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thread_control::wait_condition_satisfied(c.condition, c.statuses), c.holds)
        << c.condition << " over " << c.statuses.size();
}

// A text of up to 96 characters is kept whole. A longer one becomes its first 95 characters plus
// the ellipsis, so the result is again 96 characters: 97 letters give 95 + 1.
TEST(ThreadControlValues, PreviewCollapsesWhiteSpaceAndCutsAtNinetySixCharacters) {
  EXPECT_EQ(thread_control::preview("  two\n\twords   here "), "two words here");
  EXPECT_EQ(thread_control::preview(std::string(96, 'a')), std::string(96, 'a'));
  EXPECT_EQ(thread_control::preview(std::string(97, 'a')), std::string(95, 'a') + "\u2026");
  // Characters, not bytes: 97 two-byte letters, and a run of spaces that counts as one.
  std::string accented;
  for (int i = 0; i < 97; ++i) accented += "\u00e9";
  // The input is 97 letters in 194 bytes, and the kept part is 95 * 2 = 190 bytes. A cut counted
  // in bytes would stop about halfway through the letters.
  EXPECT_EQ(thread_control::preview(accented), accented.substr(0, 95 * 2) + "\u2026");
  // White space collapses before the length is measured: 94 letters, 5 spaces and "b" are 100
  // characters raw but 94 + 1 + 1 = 96 collapsed, so nothing is cut.
  EXPECT_EQ(thread_control::preview(std::string(94, 'a') + "     b"), std::string(94, 'a') + " b");
  // The ideographic space U+3000 counts as white space too, so a text made only of white space
  // previews as empty, without an ellipsis.
  EXPECT_EQ(thread_control::preview(" \u3000 "), "");
}

TEST(ThreadControlValues, ArgumentAndPayloadReaders) {
  // Readers trim strings and treat a blank or non-string value as absent. required_string turns
  // that absence into an error that names the argument.
  const Json args{{"a", "  x "}, {"blank", "   "}, {"num", 3}};
  EXPECT_EQ(thread_control::read_string(args, "a"), "x");
  EXPECT_EQ(thread_control::read_string(args, "blank"), std::nullopt);
  EXPECT_EQ(thread_control::read_string(args, "num"), std::nullopt);
  EXPECT_EQ(thread_control::required_string(args, "blank").error(), "blank is required.");

  // path_ids wins over id. Its strings are kept exactly as stored, spaces included, and the number
  // 5 is dropped; only the fallback to the node's own id trims.
  EXPECT_EQ(thread_control::node_path_ids(Json{{"path_ids", {"r", " a ", 5}}, {"id", "z"}}),
            (std::vector<std::string>{"r", " a "}));
  EXPECT_EQ(thread_control::node_path_ids(Json{{"id", " z "}}), (std::vector<std::string>{"z"}));
  EXPECT_TRUE(thread_control::node_path_ids(Json::object()).empty());

  // A blank snake_case value does not hide the camelCase one: " " is passed over and "c2" is used.
  EXPECT_EQ(thread_control::node_output_commit(Json{{"output_commit_sha", " "}, {"outputCommitSha", "c2"}}), "c2");
  EXPECT_EQ(thread_control::node_base_commit(Json{{"execution_data", {{"meta", {{"base_commit_sha", "m"}}}}}}), "m");
  // The commit inside execution_data.meta is only a fallback; a value on the node itself, here
  // "b", takes precedence over "m".
  EXPECT_EQ(thread_control::node_base_commit(Json{{"baseCommitSha", "b"}, {"execution_data", {{"meta", {{"base_commit_sha", "m"}}}}}}),
            "b");
  // A role that is not a string falls back to assistant instead of failing.
  EXPECT_EQ(thread_control::node_role(Json{{"role", 4}}), "assistant");
  EXPECT_EQ(thread_control::node_role(Json{{"role", "user"}}), "user");
}

// ---- The caller check --------------------------------------------------------------------------

TEST_F(ThreadControlFixture, CallRefusesCallersThatAreNotLiveAgentSessions) {
  // Each refused caller fails for one reason: idle has a node but no session, stopping has a
  // session already marked as stopping, elsewhere is live but sits in a deleted workspace, and
  // ghost has no node at all. Only orch passes the whole check.
  node(agent("orch"));
  node(agent("idle"));
  node(agent("stopping"));
  node(agent("elsewhere"), "w2");
  // The workspace row stays and merely gets a deleted_at value, so the node can still be found and
  // the refusal has to come from the workspace check.
  exec("UPDATE local_workspaces SET deleted_at = 'gone' WHERE id = 'w2'");
  live("orch");
  live("stopping", /*stopping=*/true);
  live("elsewhere");

  struct Case {
    std::optional<std::string> caller;
    std::string tool;
    std::string error;
  };
  // The first row pairs a missing caller with an unknown tool and expects the caller error, so the
  // caller is judged before the tool name. A caller made of white space counts as missing. The two
  // orch rows get past the caller check and fail on the name, which is case-sensitive.
  const std::vector<Case> cases = {
      {std::nullopt, "no_such_tool", "This thread-control tool requires an Quillbay caller node."},
      {"  \t", "show_thread", "This thread-control tool requires an Quillbay caller node."},
      {"ghost", "show_thread", "Node ghost does not exist."},
      {"elsewhere", "show_thread", "Workspace is not available to the active local user."},
      {"idle", "show_thread", "The caller is not an active authorized Quillbay agent session."},
      {"stopping", "show_thread", "The caller is not an active authorized Quillbay agent session."},
      {"orch", "no_such_tool", "Unsupported thread-control tool: no_such_tool"},
      {"orch", "Show_Thread", "Unsupported thread-control tool: Show_Thread"},
  };
  for (const auto& c : cases) {
    // show_thread accepts empty arguments, so the refusals in its rows cannot be caused by the
    // arguments.
    auto result = call(c.tool, Json::object(), c.caller);
    ASSERT_FALSE(result) << c.caller.value_or("<none>");
    EXPECT_EQ(result.error(), c.error) << c.caller.value_or("<none>");
  }
}

// ---- Run status --------------------------------------------------------------------------------

TEST_F(ThreadControlFixture, RunStatusPrefersTheLiveChildThenTheLedgerThenThePayload) {
  struct Case {
    std::string id;
    Json payload;
    bool live;
    // The first string is a bare status that ledger() puts in quotes itself. The second one and
    // failure_sql are pasted into the statement as SQL, so a text must bring its own quotes, as in
    // "'completed'", and NULL stands bare.
    std::optional<std::pair<std::string, std::string>> ledger;  // status, terminal_status SQL
    std::string failure_sql = "NULL";
    std::string status;
    std::optional<std::string> reason;
  };
  // Three places hold a reason. The blank failure_reason is skipped, setup_error comes next and is
  // trimmed to "no worktree", and the reason in meta is not reached.
  const Json with_reasons{{"status", "completed"},
                          {"execution_data",
                           {{"failure_reason", " "},
                            {"setup_error", "  no worktree "},
                            {"meta", {{"failure_reason", "meta reason"}}}}}};
  // A live child gives "running" even when the ledger says completed. Without one, the ledger's
  // terminal_status beats its status (running with 'cancelled' gives cancelled), and a NULL there
  // leaves the status itself, such as finalizing. The payload counts only when there is no ledger
  // row, and with no status there either the answer is "unknown". Reasons follow the same
  // preference: "spawn failed" from the ledger beats the payload's "no worktree", and a blank
  // ledger reason is dropped.
  const std::vector<Case> cases = {
      {"live", Json::object(), true, std::pair{"completed", "'completed'"}, "NULL", "running", std::nullopt},
      {"term", Json::object(), false, std::pair{"running", "'cancelled'"}, "NULL", "cancelled", std::nullopt},
      {"led", Json::object(), false, std::pair{"finalizing", "NULL"}, "'  '", "finalizing", std::nullopt},
      {"pay", with_reasons, false, std::nullopt, "NULL", "completed", "no worktree"},
      {"bare", Json::object(), false, std::nullopt, "NULL", "unknown", std::nullopt},
      {"ledreason", with_reasons, false, std::pair{"failed", "'failed'"}, "' spawn failed '", "failed", "spawn failed"},
      {"metaonly", Json{{"execution_data", {{"meta", {{"provider_error_message", "quota"}}}}}}, false, std::nullopt,
       "NULL", "unknown", "quota"},
  };
  // All nodes, sessions and ledger rows exist before the first status is read, so an answer drawn
  // from another node's row would show up as a mismatch.
  for (const auto& c : cases) {
    Json payload = c.payload;
    payload["id"] = c.id;
    payload["role"] = "assistant";
    node(payload);
    if (c.live) live(c.id);
    if (c.ledger) ledger(c.id, c.ledger->first, c.ledger->second, c.failure_sql);
  }
  for (const auto& c : cases) {
    auto status = service().run_status(c.id);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, c.status) << c.id;
    EXPECT_EQ(status->running, c.live) << c.id;
    EXPECT_EQ(status->failure_reason, c.reason) << c.id;
  }
  // A node that does not exist is no error: it has no status yet.
  EXPECT_EQ(service().run_status("nowhere")->status, "unknown");
}

// ---- Access and target resolution -----------------------------------------------------------------

TEST_F(ThreadControlFixture, TargetThreadFollowsTheParentThenTheArgumentThenTheCaller) {
  add_thread("t2", "w1");
  add_thread("tw2", "w2");
  node(agent("caller"));
  node(agent("p-t2", "", "t2"));
  // p-none and lost both lack a thread. The first serves as a parent that contributes nothing, the
  // second as a caller from which no thread can be inferred.
  node(Json{{"id", "p-none"}, {"role", "assistant"}});
  node(agent("p-w2", "", "tw2"), "w2");
  node(Json{{"id", "lost"}, {"role", "assistant"}});
  auto svc = service();
  // authorized_node resolves a node without asking for a live session; none is started in this
  // test.
  auto caller = svc.authorized_node("caller").value();
  auto lost = svc.authorized_node("lost").value();
  struct Case {
    const char* name;
    const thread_control::AuthorizedNode* caller;
    Json args;
    const char* parent;
    // Holds the expected thread id on success and the expected error text otherwise, so one
    // comparison covers both outcomes.
    std::string thread_or_error;
  };
  // The parent's thread comes first, and an argument may repeat it but not differ: t1 against p-t2
  // is an error, t2 is accepted. A parent without a thread leaves the choice to the argument, as
  // p-none with t2 gives t2. With no parent and a blank or missing argument, the caller's own
  // thread is used. The chosen thread must also exist, which t9 does not.
  const std::vector<Case> cases = {
      {"own thread", &caller, Json::object(), nullptr, "t1"},
      {"argument", &caller, Json{{"thread_id", " t2 "}}, nullptr, "t2"},
      {"blank argument", &caller, Json{{"thread_id", "   "}}, nullptr, "t1"},
      {"parent's thread", &caller, Json::object(), "p-t2", "t2"},
      {"argument equal to parent's", &caller, Json{{"thread_id", "t2"}}, "p-t2", "t2"},
      {"argument conflicts", &caller, Json{{"thread_id", "t1"}}, "p-t2",
       "thread_id conflicts with the thread inferred from parent_node_id."},
      {"parent without thread", &caller, Json{{"thread_id", "t2"}}, "p-none", "t2"},
      {"parent in another workspace", &caller, Json{{"thread_id", "t1"}}, "p-none", "t1"},
      {"nothing to infer", &lost, Json::object(), nullptr, "Could not infer a thread. Pass thread_id explicitly."},
      {"missing thread", &caller, Json{{"thread_id", "t9"}}, nullptr, "Thread t9 does not exist."},
  };
  for (const auto& c : cases) {
    // The pointer passed below points into this optional, so it has to stay in scope until the
    // call returns.
    std::optional<thread_control::AuthorizedNode> parent;
    if (c.parent) parent = svc.authorized_node(c.parent).value();
    auto thread = svc.resolve_target_thread(*c.caller, c.args, parent ? &*parent : nullptr);
    EXPECT_EQ(thread ? thread->id : thread.error(), c.thread_or_error) << c.name;
  }
  // A parent whose workspace is not the thread's.
  auto foreign = svc.authorized_node("p-w2").value();
  // The thread is removed both from the payload and from the resolved field, so the parent names
  // no thread and the argument t1 decides. What remains is the mismatch between the parent's
  // workspace w2 and t1's w1; with tw2 left in place the case would be a thread conflict as well.
  foreign.payload.erase("threadId");
  foreign.thread_id.reset();
  EXPECT_EQ(svc.resolve_target_thread(caller, Json{{"thread_id", "t1"}}, &foreign).error(),
            "parent_node_id must belong to the target thread.");
}

TEST_F(ThreadControlFixture, CompletedParentAndDirectControl) {
  node(agent("orch"));
  node(agent("done"));
  ledger("done", "completed", "'completed'");
  // busy has no live session, so its ledger status alone keeps it from counting as completed.
  node(agent("busy"));
  ledger("busy", "running");
  // A missing role reads as assistant and the payload status is completed, so this node gets past
  // the completion check and is refused only for its missing thread.
  node(Json{{"id", "loose"}, {"status", "completed"}});  // no role, no thread
  // A user message that names orch as its controller. It shows that the role is checked as well:
  // as a parent it is not an assistant, and as a target it is refused although the controller
  // matches.
  node(Json{{"id", "msg"}, {"role", "user"}, {"threadId", "t1"}, {"controlled_by_node_id", "orch"}});
  node(agent("child", "orch"));
  // Control reaches one step only. orch controls child and child controls grandchild, yet orch may
  // not act on grandchild directly.
  node(agent("grandchild", "child"));
  auto svc = service();
  EXPECT_TRUE(svc.completed_assistant_node("done"));
  EXPECT_EQ(svc.completed_assistant_node("busy").error(), "parent_node_id must be a completed assistant node.");
  EXPECT_EQ(svc.completed_assistant_node("msg").error(), "parent_node_id must be a completed assistant node.");
  EXPECT_EQ(svc.completed_assistant_node("loose").error(), "parent_node_id is not attached to a persisted thread.");

  EXPECT_TRUE(svc.ensure_directly_controlled("orch", "child"));
  EXPECT_EQ(svc.ensure_directly_controlled("orch", "grandchild").error(),
            "Agent grandchild was not created by caller orch.");
  EXPECT_EQ(svc.ensure_directly_controlled("orch", "msg").error(), "assistant_node_id must identify an assistant node.");
  EXPECT_EQ(svc.ensure_directly_controlled("orch", "ghost").error(), "Node ghost does not exist.");
  // The caller's node has to exist too, not just the target's.
  EXPECT_EQ(svc.ensure_directly_controlled("ghost", "child").error(), "Node ghost does not exist.");
}

TEST_F(ThreadControlFixture, FindThreadByRequestTakesTheFirstLinkToALiveThreadOfTheWorkspace) {
  db::ThreadSessionPayload child;
  child.id = "tc";
  child.workspace_id = "w1";
  child.status = "active";
  child.title = "Child";
  child.parent_thread_id = "t1";
  child.base_commit_sha = "abc";
  ASSERT_TRUE(write(db::workspaces::local_first_create_thread_session, std::string("me"), child));
  add_thread("tw2", "w2");
  // A link is an ordinary node of thread t1 whose execution_data.meta carries the kind, the
  // request id and the id of the thread it leads to.
  auto link = [](std::string id, std::string target, std::string request) {
    return Json{{"id", id},
                {"parentId", "anchor"},
                {"threadId", "t1"},
                {"execution_data",
                 {{"meta",
                   {{"node_kind", "subgraph_thread_link"},
                    {"delegation_request_id", request},
                    {"target_thread_root_id", target}}}}}};
  };
  // The request id is written as two literals because a hex escape takes in all the hex digits
  // that follow: "\x1f1" would be read as one value too large for a char.
  node(link("l-missing", "t-gone", "orch\x1f" "1"));
  node(link("l-foreign", "tw2", "orch\x1f" "1"));
  // Three links share one request id. The first leads to a thread that does not exist and the
  // second to one in workspace w2, so both are passed over and this one answers.
  node(link("l-good", "tc", "orch\x1f" "1"));
  auto found = service().find_thread_by_request("w1", "orch\x1f" "1");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  // created=false with existing=true marks a thread that was found, not made. parentNodeId is the
  // link's parentId, while the title and base commit come from the thread itself.
  EXPECT_EQ(**found, (Json{{"baseCommitSha", "abc"},
                           {"created", false},
                           {"existing", true},
                           {"parentNodeId", "anchor"},
                           {"parentThreadId", "t1"},
                           {"threadId", "tc"},
                           {"title", "Child"}}));
  // A request id without any link is a successful answer holding no value, not an error.
  EXPECT_FALSE(*service().find_thread_by_request("w1", "orch\x1f" "2"));
}

TEST_F(ThreadControlFixture, PersistNodeAndChangeNotice) {
  auto svc = service();
  EXPECT_EQ(svc.persist_node("w1", Json{{"id", "  "}, {"role", "user"}}).error(), "Node payload is missing id.");
  // The id is trimmed before it is stored, which is why the row is found under 'n1'.
  ASSERT_TRUE(svc.persist_node("w1", Json{{"id", " n1 "}, {"role", "user"}, {"threadId", "t1"}}));
  EXPECT_EQ(scalar("SELECT workspace_id FROM local_nodes WHERE id = 'n1'"), "w1");
  svc.emit_changed("w1", std::nullopt);
  svc.emit_changed("w1", "t1");
  auto sent = taken_events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "thread-control:changed");
  // A missing thread is sent as an explicit null, so the threadId key is present in both notices.
  EXPECT_EQ(sent[0].second, (Json{{"threadId", nullptr}, {"workspaceId", "w1"}}));
  EXPECT_EQ(sent[1].second, (Json{{"threadId", "t1"}, {"workspaceId", "w1"}}));
}

// ---- show_thread -------------------------------------------------------------------------------

TEST_F(ThreadControlFixture, ShowThreadRendersTheTree) {
  add_thread("t2", "w1");
  // The caller sits in t2, so t1 holds only the nodes seeded for the tree.
  node(agent("orch", "", "t2"));
  live("orch");
  // Stored out of order; "createdAt" decides, none first.
  node(Json{{"id", "a1"}, {"role", "assistant"}, {"threadId", "t1"}, {"parentId", "u1"}, {"createdAt", "2"},
            {"aiLabel", "Fixed it"}});
  ledger("a1", "completed", "'completed'");
  node(Json{{"id", "u1"}, {"role", "user"}, {"threadId", "t1"}, {"createdAt", "1"},
            {"content", "please   fix\n the bug"}});
  node(Json{{"id", "u2"}, {"role", "user"}, {"threadId", "t1"}, {"parentId", "a1"}, {"createdAt", "3"},
            {"content", std::string(97, 'x')}});
  // Its parent is not among the nodes of t1, so it is shown as a root instead of being lost.
  node(Json{{"id", "s1"}, {"role", "system"}, {"threadId", "t1"}, {"parentId", "other-thread-node"},
            {"createdAt", "4"}, {"content", "note"}});
  // This node names its thread with the snake_case key and is still counted. It and c2 are each
  // other's parent, so neither is a root and no path from a root reaches them.
  node(Json{{"id", "c1"}, {"thread_id", "t1"}, {"parentId", "c2"}, {"createdAt", "5"}});
  node(Json{{"id", "c2"}, {"threadId", "t1"}, {"parentId", "c1"}, {"createdAt", "6"}});
  // Belongs to another thread and must not appear in t1's count or tree.
  node(Json{{"id", "x"}, {"role", "user"}, {"threadId", "t3"}});

  auto view = call("show_thread", Json{{"thread_id", "t1"}});
  ASSERT_TRUE(view) << view.error();
  // The six are u1, a1, u2, s1, c1 and c2.
  EXPECT_EQ((*view)["nodeCount"], 6);  // the cycle c1 <-> c2 counts, but is not shown
  EXPECT_EQ((*view)["threadId"], "t1");
  EXPECT_EQ((*view)["title"], nullptr);
  EXPECT_EQ((*view)["workspaceId"], "w1");
  // Each level adds two spaces of indent, and a role other than user is labelled Agent, including
  // system. The status in brackets appears for the assistant a1 but not for s1, although the
  // structured node s1 does carry one. White space in u1's text is collapsed, and u2's 97 letters
  // are cut to 95 plus the ellipsis.
  EXPECT_EQ((*view)["tree"], "User: please fix the bug (u1)\n"
                             "  Agent: Fixed it [completed] (a1)\n"
                             "    User: " + std::string(95, 'x') + "\u2026 (u2)\n"
                             "Agent: note (s1)");
  ASSERT_EQ((*view)["nodes"].size(), 2u);
  EXPECT_EQ((*view)["nodes"][1], (Json{{"children", Json::array()}, {"id", "s1"}, {"role", "system"},
                                       {"status", "completed"}, {"text", "note"}}));
  EXPECT_EQ((*view)["nodes"][0]["children"][0]["status"], "completed");

  // Without an argument: the caller's own thread, here holding only the caller (running).
  auto own = call("show_thread", Json::array());
  // Arguments that are not an object read as if none were given, so the array leads to the
  // caller's own thread.
  ASSERT_TRUE(own) << own.error();
  // The empty text keeps its place between the label and the status, hence the two spaces.
  EXPECT_EQ((*own)["tree"], "Agent:  [running] (orch)");  // no label, no content
  EXPECT_EQ((*own)["nodeCount"], 1);
}

TEST_F(ThreadControlFixture, ShowThreadOfAnEmptyThread) {
  node(agent("orch"));
  live("orch");
  add_thread("empty", "w1");
  auto view = call("show_thread", Json{{"thread_id", "empty"}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["nodeCount"], 0);
  EXPECT_EQ((*view)["nodes"], Json::array());
  EXPECT_EQ((*view)["tree"], "");
  // An empty thread answers with the same six keys as a filled one: nodeCount, nodes, threadId,
  // title, tree and workspaceId.
  EXPECT_EQ(view->size(), 6u);
}

// ---- stop_agent --------------------------------------------------------------------------------

TEST_F(ThreadControlFixture, StopSendsTheControllerNoticeThenStops) {
  node(agent("orch"));
  live("orch");
  node(agent("child", "orch"));
  node(agent("stranger", "someone"));
  live("child");

  EXPECT_EQ(call("stop_agent", Json{{"assistant_node_id", "child"}, {"reason", "   "}}).error(), "reason is required.");
  EXPECT_EQ(call("stop_agent", Json{{"reason", "r"}}).error(), "assistant_node_id is required.");
  EXPECT_EQ(call("stop_agent", Json{{"assistant_node_id", "stranger"}, {"reason", "r"}}).error(),
            "Agent stranger was not created by caller orch.");
  // The refused calls above must leave no trace: neither a notice nor a stop request may go out
  // before the arguments and the control check have passed.
  EXPECT_TRUE(taken_events().empty());
  EXPECT_TRUE(stop_requests.empty());

  auto stopped = call("stop_agent", Json{{"assistant_node_id", " child "}, {"reason", " done now "}});
  ASSERT_TRUE(stopped) << stopped.error();
  // Both arguments come back trimmed. previousStatus is "running" because child has a live session
  // when the call is made. The stopped ids are passed on from the stop seam, which makes up
  // "grandchild"; no such node is seeded here.
  EXPECT_EQ(*stopped, (Json{{"action", "stop"},
                            {"assistantNodeId", "child"},
                            {"controlled", true},
                            {"previousStatus", "running"},
                            {"reason", "done now"},
                            {"requestedStatus", "cancelled"},
                            {"stoppedAssistantNodeIds", {"grandchild", "child"}}}));
  ASSERT_EQ(stop_requests.size(), 1u);
  EXPECT_EQ(stop_requests[0].node, "child");
  // The seam records how many events had been emitted when it was called, so 1 proves the order.
  EXPECT_EQ(stop_requests[0].events_before, 1u);  // the notice went out before the stop
  auto sent = taken_events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "agent:event");
  EXPECT_EQ(sent[0].second["nodeId"], "child");
  EXPECT_EQ(sent[0].second["event"]["type"], "controller_stop_requested");
  EXPECT_EQ(sent[0].second["event"]["controlled_by_node_id"], "orch");
  EXPECT_EQ(sent[0].second["event"]["stop_reason"], "done now");
  // The notice was folded into the live run: its session now counts as stopping.
  EXPECT_EQ(agents::session_auth_token(*registry, "child").error(), "Agent session child is stopping");

  // A failing stop answers its own text; the notice stays sent.
  stop_error = "No active agent sessions found for child";
  EXPECT_EQ(call("stop_agent", Json{{"assistant_node_id", "child"}, {"reason", "again"}}).error(),
            "No active agent sessions found for child");
  // The list was emptied after the first stop, so the one event here is the notice of the failed
  // attempt. That child was already stopping did not prevent a second request.
  EXPECT_EQ(taken_events().size(), 1u);
}

// ---- wait_for_agents ---------------------------------------------------------------------------

class ThreadControlWait : public ThreadControlFixture {
 protected:
  // The base SetUp has to come first, since it creates the store and the registry used below. c1
  // and c2 both start out live, so neither counts as done until a test ends its session.
  void SetUp() override {
    ThreadControlFixture::SetUp();
    node(agent("orch"));
    live("orch");
    node(agent("c1", "orch"));
    node(agent("c2", "orch"));
    live("c1");
    live("c2");
  }

  // Starts a wait; its answer arrives in the future.
  std::pair<std::shared_ptr<thread_control::PendingCall>, std::future<Result<Json>>> start_wait(const Json& args) {
    // The promise is shared with the callback because this helper returns before the answer
    // arrives. A second answer would not pass silently, as set_value throws when the promise
    // already holds a result.
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    // service() is a temporary that is gone at the end of this statement, while the wait it
    // started goes on.
    auto pending = service().call("9", "orch", args, "wait_for_agents",
                                  [answer](Result<Json> r) { answer->set_value(std::move(r)); });
    return {pending, std::move(future)};
  }

  // The wait is parked (holding no thread) once the waiters hold it.
  bool parked(size_t n) {
    // Polls until the count is exactly n, since parking and release happen on other threads and
    // cannot be read off right after a call.
    return test_support::eventually([&] { return waiters && waiters->parked_count() == n; });
  }

  // A run ends as the registry and ledger see it, with the bump its exit event makes.
  void finish(const std::string& id, const std::string& status) {
    // The order matters: the bump comes last, once the session is gone and the ledger holds the
    // final status. A wait woken earlier could see a half-finished run and park again, with no
    // later bump to wake it.
    end_session(id);
    ledger(id, status, "'" + status + "'");
    registry->activity.bump();
  }
};

TEST_F(ThreadControlWait, RefusesBadArgumentsBeforeWaiting) {
  node(agent("foreign", "other"));
  struct Case {
    Json args;
    std::string error;
  };
  // An array in place of the object, a plain string in place of the list, and a list with only
  // blank or non-string entries all count as no ids. One foreign id refuses the whole call, even
  // though c1 is the caller's own. The condition is case-sensitive.
  const std::vector<Case> cases = {
      {Json::array({"c1"}), "assistant_node_ids must contain at least one node."},
      {Json{{"assistant_node_ids", "c1"}}, "assistant_node_ids must contain at least one node."},
      {Json{{"assistant_node_ids", {"  ", 4}}}, "assistant_node_ids must contain at least one node."},
      {Json{{"assistant_node_ids", {"c1", "foreign"}}}, "Agent foreign was not created by caller orch."},
      {Json{{"assistant_node_ids", {"c1"}}, {"condition", "ANY_DONE"}},
       "condition must be all_done, any_done, or any_failed."},
  };
  for (const auto& c : cases) EXPECT_EQ(call("wait_for_agents", c.args).error(), c.error) << c.args.dump();
  // Refusal comes before the hold on the caller's activity is taken, so a bad call leaves nothing
  // to release.
  EXPECT_TRUE(holds_taken.empty());
}

TEST_F(ThreadControlWait, AnswersAtOnceWhenTheConditionAlreadyHolds) {
  finish("c1", "completed");
  finish("c2", "failed_runtime");
  // Ids are trimmed but not deduplicated, and a blank condition means all_done.
  auto answer = call("wait_for_agents", Json{{"assistant_node_ids", {"c1", " c1 ", "c2"}}, {"condition", " "}});
  ASSERT_TRUE(answer) << answer.error();
  // completed says that the condition was met, not that the runs succeeded: c2 ended as
  // failed_runtime and still counts as done.
  EXPECT_EQ((*answer)["completed"], true);
  EXPECT_EQ((*answer)["condition"], "all_done");
  EXPECT_FALSE(answer->contains("interrupted"));
  ASSERT_EQ((*answer)["agents"].size(), 3u);  // a repeated id is reported twice
  EXPECT_EQ((*answer)["agents"][1], (Json{{"assistantNodeId", "c1"}, {"failureReason", nullptr}, {"running", false},
                                          {"status", "completed"}}));
  EXPECT_EQ((*answer)["agents"][2]["status"], "failed_runtime");
  EXPECT_EQ(holds_live.load(), 0);
}

TEST_F(ThreadControlWait, SleepsUntilTheActivityWatchShowsTheConditionMet) {
  auto [pending, future] = start_wait(Json{{"assistant_node_ids", {"c1", "c2"}}, {"condition", " any_done "}});
  ASSERT_TRUE(parked(1));
  EXPECT_EQ(holds_taken, std::vector<std::string>{"orch"});
  EXPECT_EQ(holds_live.load(), 1);  // the caller counts as active while it waits

  // A bump that changes nothing re-evaluates and parks again.
  registry->activity.bump();
  ASSERT_TRUE(parked(1));
  // Both agents are still running, so any_done cannot hold yet and the time-out is the expected
  // result.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  finish("c2", "cancelled");
  ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
  auto answer = future.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["completed"], true);
  EXPECT_EQ((*answer)["condition"], "any_done");
  // The answer reports every requested agent as it stands, not only the one that met the
  // condition, so c1 still shows as running.
  EXPECT_EQ((*answer)["agents"][0]["status"], "running");
  EXPECT_EQ((*answer)["agents"][1]["status"], "cancelled");
  EXPECT_TRUE(parked(0));
  EXPECT_EQ(holds_live.load(), 0);
}

TEST_F(ThreadControlWait, ASteerOfTheCallerInterruptsEvenWhenTheConditionHolds) {
  auto [pending, future] = start_wait(Json{{"assistant_node_ids", {"c1"}}});
  ASSERT_TRUE(parked(1));
  // finish() is not used here because it bumps at once. The ended run and the raised steer epoch
  // must both be in place before the first bump, or the wait could wake, find all_done met and
  // answer as completed.
  end_session("c1");
  ledger("c1", "completed", "'completed'");
  ASSERT_TRUE(registry->increment_user_steer_epoch("orch"));
  registry->activity.bump();
  ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
  auto answer = future.get();
  ASSERT_TRUE(answer) << answer.error();
  // The agent list shows c1 as completed, yet completed is false: the steer takes precedence over
  // a condition that holds.
  EXPECT_EQ(*answer, (Json{{"agents", {{{"assistantNodeId", "c1"}, {"failureReason", nullptr}, {"running", false},
                                        {"status", "completed"}}}},
                           {"completed", false},
                           {"condition", "all_done"},
                           {"interrupted", true},
                           {"reason", "caller_steered"}}));
}

TEST_F(ThreadControlWait, AnyFailedOverSuccessfulRunsWaitsUntilTheRequestGoesAway) {
  auto [pending, future] = start_wait(Json{{"assistant_node_ids", {"c1", "c2"}}, {"condition", "any_failed"}});
  ASSERT_TRUE(parked(1));
  finish("c1", "completed");
  // Both runs are now terminal but neither has failed, so any_failed stays unmet and the wait
  // parks again instead of giving up.
  finish("c2", "cancelled");
  ASSERT_TRUE(parked(1));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  pending->cancel();
  EXPECT_TRUE(parked(0));  // its subscription is released
  EXPECT_EQ(holds_live.load(), 0);
  registry->activity.bump();
  // That no answer comes can only be checked by letting some time pass; the bump just before would
  // have woken a subscription that was still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pending->finished());  // never answered
}

TEST_F(ThreadControlWait, ManyWaitsWakeTogether) {
  std::vector<std::future<Result<Json>>> futures;
  std::vector<std::shared_ptr<thread_control::PendingCall>> calls;
  for (int i = 0; i < 5; ++i) {
    auto [pending, future] = start_wait(Json{{"assistant_node_ids", {"c1"}}});
    calls.push_back(pending);
    futures.push_back(std::move(future));
  }
  // All five must be parked before c1 ends, so that the single bump in finish() has to wake every
  // one of them.
  ASSERT_TRUE(parked(5));
  finish("c1", "completed");
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(test_support::kPatience), std::future_status::ready);
    EXPECT_EQ(future.get().value()["completed"], true);
  }
}

}  // namespace
