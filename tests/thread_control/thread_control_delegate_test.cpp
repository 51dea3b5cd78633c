/*
 * Checks how delegated work gets its starting point: the base commit of a new thread, the runtime
 * of a new run, and the threads, nodes and launches that spawn_thread and send_message create. The
 * first tests call the resolvers directly on made-up refs and on real repositories. The fixtures
 * then build on each other: one stores a default login profile per provider, the next adds the
 * calling node "orch" and a fake starter that records launches. Tool calls go through call_as, and
 * their results are compared with the database rows, the events and the recorded intents. A
 * request id belongs to its first successful use, so new work needs a new id.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "agents/node_snapshot.h"
#include "db/login_profiles/login_profiles.h"
#include "db/workspaces/threads.h"
#include "launch/launch_service.h"
#include "thread_control/thread_control_runtime.h"
#include "db/model_catalogs/catalog_snapshots.h"
#include "support/git_repo.h"
#include "thread_control_fixture.h"

namespace {

using common::Json;
using thread_control_test::ThreadControlFixture;

// ---- Base commit of a new thread ---------------------------------------------------------------

TEST(ThreadControlRuntime, BaseFromRefsTakesMainThenAListedMainThenHeadThenTheFallback) {
  using git_workspace::GitLocalRefInfo;
  using git_workspace::GitRefSnapshot;
  // The feature entry comes first and must be passed over; the second entry counts as a listed
  // main through its short name "quillbay/pointers/main".
  const std::vector<GitLocalRefInfo> listed = {{"refs/heads/feature", "feature", "f0", {}},
                                               {"refs/quillbay/pointers/main", "quillbay/pointers/main", "p1", {}}};
  struct Case {
    const char* name;
    GitRefSnapshot snapshot;
    std::vector<GitLocalRefInfo> listed;
    std::optional<std::string> fallback;
    std::optional<std::string> base;
  };
  // Values are trimmed, so " m1 " gives "m1" and the fallback " w " gives "w". In the third row
  // the first entry for main is blank and settles the matter: "m2" is not looked at, nothing is
  // listed, and the result is HEAD's "h".
  const std::vector<Case> cases = {
      {"main resolved", {"h", "refs/heads/main", {{"refs/heads/main", " m1 ", {}}}}, listed, "w", "m1"},
      {"main unresolved: listed main", {"h", {}, {{"refs/heads/main", {}, "bad ref"}}}, listed, "w", "p1"},
      {"first snapshot entry decides", {"h", {}, {{"refs/heads/main", " ", {}}, {"refs/heads/main", "m2", {}}}}, {},
       "w", "h"},
      {"nothing but HEAD", {"h", {}, {{"refs/heads/main", {}, "bad ref"}}}, {}, "w", "h"},
      {"empty snapshot", {}, {}, " w ", "w"},
      {"nothing at all", {}, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thread_control::resolve_default_new_thread_base_from_refs(c.listed, c.snapshot, c.fallback), c.base)
        << c.name;
}

// The same order of preference, run through git. In each repository the candidates are different
// commits, so the returned id tells which rule was applied.
TEST(ThreadControlRuntime, RepositoryDefaultOnRealRepositories) {
  test_support::TempDir dir;
  test_support::GitRepo with_main(dir.path() / "main");
  with_main.write("a", "1");
  const std::string main_tip = with_main.commit_all("one");
  with_main.git({"checkout", "-q", "-b", "side"});
  with_main.write("a", "2");
  with_main.commit_all("two");  // HEAD moves on; main stays
  EXPECT_EQ(thread_control::repository_default_base(with_main.path(), "w"), main_tip);

  test_support::GitRepo pointer_only(dir.path() / "pointer");
  // Switching branches before the first commit means that refs/heads/main never comes into being
  // here.
  pointer_only.git({"checkout", "-q", "-b", "trunk"});
  pointer_only.write("a", "1");
  const std::string first = pointer_only.commit_all("one");
  pointer_only.write("a", "2");
  const std::string head = pointer_only.commit_all("two");
  pointer_only.git({"update-ref", "refs/quillbay/pointers/main", first});  // short name "quillbay/pointers/main"
  EXPECT_EQ(thread_control::repository_default_base(pointer_only.path(), "w"), first);

  // Without the pointer neither kind of main is left, so HEAD's commit is next in line, still
  // ahead of the fallback "w".
  pointer_only.git({"update-ref", "-d", "refs/quillbay/pointers/main"});
  EXPECT_EQ(thread_control::repository_default_base(pointer_only.path(), "w"), head);

  // Not a repository: git fails, the fallback stays.
  std::filesystem::create_directories(dir.path() / "plain");
  EXPECT_EQ(thread_control::repository_default_base(dir.path() / "plain", "w"), "w");
}

// ---- Runtime of a new run ----------------------------------------------------------------------

class ThreadControlRuntimeStore : public ThreadControlFixture {
 protected:
  // The base set-up runs first because storing profiles needs its store. Each provider gets one
  // ready default profile, and the tests below expect these ids back.
  void SetUp() override {
    ThreadControlFixture::SetUp();
    profile("codex-sub", "codex", "codex_chatgpt_session", true);
    profile("claude-1", "claude", "claude_oauth", true);
    profile("open-1", "opencode", "opencode_api_key", true);
  }

  // The ASSERT ends this helper but not its caller; a profile that could not be stored is recorded
  // as a failure while the set-up goes on.
  void profile(const std::string& id, const std::string& provider, const std::string& auth_type, bool is_default) {
    db::LoginProfile p;
    p.id = id;
    p.provider = provider;
    p.display_name = id;
    p.auth_type = auth_type;
    p.status = "ready";
    p.is_default = is_default;
    auto stored = write(db::login_profiles::write_login_profile_metadata, p, std::optional<std::string>(), false);
    ASSERT_TRUE(stored) << stored.error();
  }

  // Saves a Codex catalogue that lists the given models. checked_at is in Unix milliseconds and
  // decides whether the catalogue still counts as fresh; each call saves under the same key.
  void codex_catalogue(int64_t checked_at, const std::vector<std::string>& models) {
    runtime_model_catalog::RuntimeModelCatalogSnapshot snapshot;
    snapshot.provider = "codex";
    snapshot.scope = "supported";
    snapshot.checked_at = checked_at;
    for (const auto& m : models) {
      runtime_model_catalog::RuntimeModelCatalogRecord record;
      record.provider = "codex";
      record.canonical_model_id = m;
      record.cli_model_id = m;
      record.name = m;
      snapshot.models.push_back(record);
    }
    ASSERT_TRUE(runtime_model_catalog::save_snapshot(*store, runtime_model_catalog::supported_key("codex"), snapshot));
  }

  // The result is either a runtime or an error text; callers check which one before reading
  // fields.
  Result<thread_control::ResolvedRuntime> resolve(const Json& caller, const Json& args) {
    return thread_control::resolve_runtime(*store, caller, args);
  }
};

TEST_F(ThreadControlRuntimeStore, ResolvesFromTheCallerAndTheArguments) {
  // The profile named in the metadata belongs to Codex while the caller runs Claude, so following
  // this caller must yield "claude-1" and not "codex-sub".
  const Json claude_caller{{"llmProvider", "claude"},
                           {"llmModel", "sonnet"},
                           {"execution_data",
                            {{"meta",
                              {{"provider_reasoning_effort", "medium"},
                               {"composer_permission_mode", "safe-write"},
                               {"login_profile_id", "codex-sub"}}}}}};
  // This caller names its provider and model only inside the metadata and gives no effort or
  // permission mode, so the defaults "high" and "full-access" show.
  const Json meta_caller{{"execution_data", {{"meta", {{"provider", "codex"}, {"provider_model", "gpt-5"}}}}}};
  // agent_id_or_error holds the id, written provider:model:effort, or the expected error text.
  // Rows that expect an error leave the last two fields at their defaults, which are then not
  // compared.
  struct Case {
    const char* name;
    Json caller;
    Json args;
    std::string agent_id_or_error;
    std::string profile = "";
    std::string permission = "full-access";
  };
  // A switch keeps the caller's effort and permission mode: Claude at medium with safe-write
  // becomes codex:gpt-5:medium with safe-write. Agent types are trimmed but case-sensitive, so "
  // opencode " passes and "Codex" is refused. A caller without a provider is refused even when
  // type and model are both given.
  const std::vector<Case> cases = {
      {"follows the caller", claude_caller, Json::object(), "claude:sonnet:medium", "claude-1", "safe-write"},
      {"meta only, effort high", meta_caller, Json::object(), "codex:gpt-5:high", "codex-sub"},
      {"switch with a model", claude_caller, Json{{"agent_type", "codex"}, {"model", "gpt-5"}}, "codex:gpt-5:medium",
       "codex-sub", "safe-write"},
      {"opencode without effort", meta_caller, Json{{"agent_type", " opencode "}, {"model", "kimi"}},
       "opencode:kimi:default", "open-1"},
      {"switch without a model", claude_caller, Json{{"agent_type", "codex"}},
       "model is required when agent_type switches providers."},
      {"capitalised agent type", claude_caller, Json{{"agent_type", "Codex"}, {"model", "m"}},
       "agent_type must be codex, claude, or opencode."},
      {"no provider", Json::object(), Json{{"agent_type", "codex"}, {"model", "m"}},
       "Could not infer the caller's runtime provider."},
      {"no model", Json{{"llmProvider", "claude"}}, Json::object(), "Could not infer a model. Pass model explicitly."},
  };
  for (const auto& c : cases) {
    auto runtime = resolve(c.caller, c.args);
    // One comparison covers both outcomes, so an unexpected error shows its text in place of the
    // agent id.
    EXPECT_EQ(runtime ? runtime->agent_id : runtime.error(), c.agent_id_or_error) << c.name;
    if (!runtime) continue;
    EXPECT_EQ(runtime->login_profile_id, c.profile) << c.name;
    EXPECT_EQ(runtime->permission_mode, c.permission) << c.name;
  }
  auto open = resolve(meta_caller, Json{{"agent_type", "opencode"}, {"model", "kimi"}}).value();
  // OpenCode runs carry no effort at all; the "default" in their agent id merely fills the third
  // place.
  EXPECT_EQ(open.reasoning_effort, std::nullopt);
  EXPECT_EQ(open.model_label, "OpenCode kimi");
  // A provider the label does not know is shown as Codex.
  EXPECT_EQ(thread_control::model_label("other", "x"), "Codex x");

  // With the Claude profile gone, the Codex profile in the caller's metadata must not be used for
  // a Claude run.
  exec("DELETE FROM login_profiles WHERE provider = 'claude'");
  EXPECT_EQ(resolve(claude_caller, Json::object()).error(), "Log in to Claude in Managed Accounts.");
}

// The catalogue restricts models only while it is fresh. A missing or old one lets any model name
// through, so "anything" passes twice before the fresh catalogue is saved.
TEST_F(ThreadControlRuntimeStore, ASubscriptionProfileRunsOnlyModelsItsFreshCatalogueLists) {
  const Json caller{{"llmProvider", "codex"}, {"llmModel", "gpt-5"}};
  EXPECT_TRUE(resolve(caller, Json{{"model", "anything"}}));  // no catalogue: passes
  codex_catalogue(1, {"gpt-5"});                              // stale: passes
  EXPECT_TRUE(resolve(caller, Json{{"model", "anything"}}));
  // The time comes from the store's clock, and the catalogue is fresh by that clock. The same list
  // saved with time 1 restricted nothing.
  codex_catalogue(store->clock().now_unix_millis(), {"gpt-5"});
  EXPECT_TRUE(resolve(caller, Json::object()));
  EXPECT_EQ(resolve(caller, Json{{"model", "gpt-4"}}).error(),
            "gpt-4 is not available through the selected Codex ChatGPT subscription. Choose a model from Quillbay's "
            "current Codex catalog.");
}

// ---- spawn_thread and send_message through call -------------------------------------------------

class ThreadControlDelegation : public ThreadControlRuntimeStore {
 protected:
  // Adds the calling node on top of the profiles. "orch" runs Claude sonnet with no effort set,
  // which is why launches below come out as claude:sonnet:high.
  void SetUp() override {
    ThreadControlRuntimeStore::SetUp();
    node(Json{{"id", "orch"},
              {"role", "assistant"},
              {"threadId", "t1"},
              {"path_ids", {"r0", "orch"}},
              {"llmProvider", "claude"},
              {"llmModel", "sonnet"}});
    live("orch");
    starter->store = store;
    // The lambda holds its own shared pointer to the starter, so the starter lives as long as the
    // launch seams use it. No real agent is started.
    launch_seams.start_run = [starter = starter](const agent_launch::StartAgentRunIntent& intent) {
      return starter->start(intent);
    };
    launch_seams.timings.heartbeat_period = std::chrono::milliseconds(5);
  }

  // Each call is made as "orch". The request is stored under the caller and the id joined by the
  // byte 0x1f, so id "1" becomes "orch", 0x1f, "1", and one id stays distinct between callers.
  Result<Json> call_as(const std::string& tool, const std::string& id, const Json& args) {
    return service().call_and_wait(id, "orch", args, tool);
  }

  // The launch runs only in a workspace bound to a real repository.
  void connect_repository() {
    // The repository is a member of the fixture, so its directory is not removed before the test
    // has ended.
    repo.emplace(dir.path() / "repo");
    repo->write("a.txt", "one\n");
    repo->commit_all("first");
    exec("UPDATE local_workspaces SET local_repo_path = ?1, connection_status = 'connected' WHERE id = 'w1'",
         std::filesystem::canonical(repo->path()).string());
  }

  Json payload(const std::string& id) {
    // The local variable hides the fixture's method of the same name, hence the explicit this.
    auto text = this->text("SELECT payload_json FROM local_nodes WHERE id = ?1", id);
    // A missing row gives null, whose fields read as null too. A check against a concrete value
    // then fails, while a check against nullptr would not notice.
    return text ? Json::parse(*text) : Json();
  }

  // Empty until connect_repository is called; tests that launch nothing can leave it so.
  std::optional<test_support::GitRepo> repo;
  std::shared_ptr<launch_test::FakeStarter> starter = std::make_shared<launch_test::FakeStarter>();
};

// A spawn writes two things: the child's thread row, and a link node that stands in the caller's
// thread and points to the child.
TEST_F(ThreadControlDelegation, SpawnLinksAChildThreadBelowTheCaller) {
  // The workspace has no repository here, so its recorded base is what the child starts from.
  exec("UPDATE local_workspaces SET base_commit_sha = 'wbase' WHERE id = 'w1'");
  auto spawned = call_as("spawn_thread", "1", Json::object());
  ASSERT_TRUE(spawned) << spawned.error();
  const std::string thread = (*spawned)["threadId"];
  // The whole answer is compared, so an additional key would fail too. The extra parentheses keep
  // the commas between the braces from splitting the macro's arguments.
  EXPECT_EQ(*spawned, (Json{{"baseCommitSha", "wbase"}, {"created", true}, {"parentNodeId", "orch"},
                            {"parentThreadId", "t1"}, {"threadId", thread}, {"title", nullptr}}));
  auto stored = read(db::workspaces::get_thread_session_by_id, thread).value().value();
  EXPECT_EQ(stored.source, "delegation");
  EXPECT_EQ(stored.status, "active");
  EXPECT_EQ(stored.parent_thread_id, "t1");
  EXPECT_EQ(stored.title, std::nullopt);
  Json link = payload("thread-link:" + thread);
  // Without a title the link shows a general label, while the thread's own title stays empty.
  EXPECT_EQ(link["content"], "Delegated work");
  EXPECT_EQ(link["aiLabel"], "Delegated work");
  EXPECT_EQ(link["role"], "user");
  EXPECT_EQ(link["parentId"], "orch");
  // The link belongs to the parent's thread, and its path is the caller's path with the link's own
  // id added.
  EXPECT_EQ(link["thread_id"], "t1");
  EXPECT_EQ(link["path_ids"], (Json{"r0", "orch", "thread-link:" + thread}));
  const Json meta = link["execution_data"]["meta"];
  EXPECT_EQ(meta["node_kind"], "subgraph_thread_link");
  EXPECT_EQ(meta["controlled_by_node_id"], "orch");
  // The literal is split in two because a hex escape takes all the hex digits that follow: written
  // together, the 1 would become part of the escape.
  EXPECT_EQ(meta["delegation_request_id"], "orch\x1f" "1");
  EXPECT_EQ(meta["target_thread_root_id"], thread);
  auto sent = taken_events();
  // Spawning announces one change, for the thread in which the link appeared.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, (Json{{"threadId", "t1"}, {"workspaceId", "w1"}}));  // the parent thread

  // The same request again answers the same thread; other arguments under it are refused; a new id
  // makes a second thread.
  auto again = call_as("spawn_thread", "1", Json{{"title", "  "}});
  // A title of blanks counts as no title, so this request equals the first one and gets its thread
  // back.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["threadId"], thread);
  EXPECT_EQ((*again)["existing"], true);
  EXPECT_EQ((*again)["created"], false);
  // The id already belongs to a request without a title. Answering with the old thread would hide
  // that the caller asked for something else.
  EXPECT_EQ(call_as("spawn_thread", "1", Json{{"title", "Review"}}).error(),
            "Delegation request orch\x1f" "1 was already used with different arguments.");
  auto second = call_as("spawn_thread", "2", Json{{"title", "Review"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)["threadId"], thread);
  EXPECT_EQ((*second)["title"], "Review");
  EXPECT_EQ(payload("thread-link:" + (*second)["threadId"].get<std::string>())["content"], "Review");
}

// Walks down the sources of a base commit: the parent's output commit, the repository, then the
// recorded bases, and last a refusal. Each call uses a new id so that it is not taken for a
// repeat.
TEST_F(ThreadControlDelegation, SpawnBaseCommitAndParentRules) {
  node(Json{{"id", "busy"}, {"role", "assistant"}, {"threadId", "t1"}});
  ledger("busy", "running");
  node(Json{{"id", "done"}, {"role", "assistant"}, {"threadId", "t1"}, {"output_commit_sha", " out1 "}});
  // The third argument is placed in the SQL as it stands, so it brings its own quotes.
  ledger("done", "completed", "'completed'");
  EXPECT_EQ(call_as("spawn_thread", "1", Json{{"parent_node_id", "busy"}}).error(),
            "parent_node_id must be a completed assistant node.");

  // The parent's output commit wins without git.
  auto below = call_as("spawn_thread", "2", Json{{"parent_node_id", "done"}});
  ASSERT_TRUE(below) << below.error();
  // The stored value " out1 " is trimmed.
  EXPECT_EQ((*below)["baseCommitSha"], "out1");
  EXPECT_EQ((*below)["parentNodeId"], "done");

  // No repository path: the parent thread's base; nothing at all: refused.
  exec("UPDATE thread_sessions SET base_commit_sha = 'tbase' WHERE id = 't1'");
  EXPECT_EQ(call_as("spawn_thread", "3", Json::object()).value()["baseCommitSha"], "tbase");
  // Clearing the thread's base removes the last source, since neither the workspace nor a
  // repository supplies one at this point.
  exec("UPDATE thread_sessions SET base_commit_sha = NULL WHERE id = 't1'");
  EXPECT_EQ(call_as("spawn_thread", "4", Json::object()).error(), "Could not resolve a base commit for the child thread.");

  // The repository's main line when the workspace has a repository.
  test_support::GitRepo repo(dir.path() / "repo");
  repo.write("a", "1");
  const std::string tip = repo.commit_all("one");
  // Recording the path is enough to resolve a base; the connection status that connect_repository
  // sets matters for launches.
  exec("UPDATE local_workspaces SET local_repo_path = ?1 WHERE id = 'w1'", repo.path().string());
  EXPECT_EQ(call_as("spawn_thread", "5", Json::object()).value()["baseCommitSha"], tip);
}

// The thread row is written before its link. When the link fails, the thread must not stay behind
// as an active one that nothing points to.
TEST_F(ThreadControlDelegation, SpawnArchivesTheThreadWhenItsLinkCannotBeWritten) {
  exec("UPDATE local_workspaces SET base_commit_sha = 'wbase' WHERE id = 'w1'");
  // The trigger rejects inserts whose id starts with "thread-link:", so other nodes and the thread
  // row itself can still be written.
  exec_script("CREATE TRIGGER refuse_links BEFORE INSERT ON local_nodes WHEN NEW.id LIKE 'thread-link:%' "
              "BEGIN SELECT RAISE(ABORT, 'link refused'); END;");
  auto spawned = call_as("spawn_thread", "1", Json::object());
  ASSERT_FALSE(spawned);
  EXPECT_NE(spawned.error().find("link refused"), std::string::npos) << spawned.error();
  EXPECT_EQ(integer("SELECT COUNT(*) FROM thread_sessions WHERE source = 'delegation' AND deleted_at IS NULL"), 0);
  // The row is kept and marked as deleted, so the count without the filter still finds it.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM thread_sessions WHERE source = 'delegation'"), 1);
  // No change is announced for a spawn that failed.
  EXPECT_TRUE(taken_events().empty());
}

TEST_F(ThreadControlDelegation, SendStartsARunTheCallerControls) {
  connect_repository();
  // "wbase" is not a commit of the connected repository, so finding it in the intent shows that
  // the workspace's recorded base was used.
  exec("UPDATE local_workspaces SET base_commit_sha = 'wbase' WHERE id = 'w1'");
  add_thread("t2", "w1");
  auto sent = call_as("send_message", "1", Json{{"message", " Do the work "}, {"thread_id", "t2"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["existing"], false);
  EXPECT_EQ((*sent)["initialStatus"], "accepted");
  const std::string user = (*sent)["userNodeId"], assistant = (*sent)["assistantNodeId"];
  ASSERT_EQ(starter->calls(), 1u);
  const auto& intent = starter->intents[0];
  EXPECT_EQ(intent.run_id, (*sent)["runId"]);
  EXPECT_EQ(intent.agent_type, "claude");
  EXPECT_EQ(intent.auth_token, "token-orch");
  EXPECT_EQ(intent.current_user_id, "me");
  EXPECT_EQ(intent.parent_commit, "wbase");

  Json u = payload(user), a = payload(assistant);
  // The message is stored trimmed; the repeated call further down depends on that.
  EXPECT_EQ(u["content"], "Do the work");
  // The thread was empty, so the user node is a root: it has no parent, and its path holds just
  // itself. The braces make a one-element array.
  EXPECT_EQ(u["parentId"], nullptr);
  EXPECT_EQ(u["path_ids"], Json{user});
  EXPECT_EQ(u["controlledByNodeId"], "orch");
  EXPECT_EQ(a["controlled_by_node_id"], "orch");
  EXPECT_EQ(a["llmModel"], "sonnet");
  EXPECT_EQ(a["path_ids"], (Json{user, assistant}));
  const Json meta = a["execution_data"]["meta"];
  // The effort "high" is the default, because the caller names none.
  EXPECT_EQ(meta["agent_id"], "claude:sonnet:high");
  EXPECT_EQ(meta["launch_request_id"], "orch\x1f" "1");
  EXPECT_EQ(meta["provider_reasoning_effort"], "high");
  // The first message sent to a thread is also recorded on the thread's own row.
  EXPECT_EQ(scalar("SELECT first_message_id FROM thread_sessions WHERE id = 't2'"), user);
  // The request as the launch stored it: a fresh start of its own context, no title.
  auto row = read(db::leases::get_agent_launch_request, std::string("orch\x1f" "1")).value().value();
  auto stored = agent_launch::decode_durable_record(row.request_json).value().first;
  // No parent node was given, so there is no earlier context to continue.
  EXPECT_EQ(stored.context_policy, "fresh");
  EXPECT_EQ(stored.context_mode, "none");
  EXPECT_EQ(stored.thread_title_mode, "none");
  EXPECT_EQ(stored.agent_name, "Claude sonnet");

  // The caller now controls the run: it may wait for it.
  EXPECT_TRUE(service().ensure_directly_controlled("orch", assistant));

  // The same call again: the same run, "existing"; another message or another thread under that
  // id is refused and writes nothing; a new id starts a second run.
  auto again = call_as("send_message", "1", Json{{"message", "Do the work"}, {"thread_id", "t2"}});
  // " Do the work " and "Do the work" are the same message once trimmed, so this counts as a
  // repeat and not as a conflict.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["runId"], (*sent)["runId"]);
  EXPECT_EQ((*again)["userNodeId"], user);
  EXPECT_EQ((*again)["assistantNodeId"], assistant);
  EXPECT_EQ((*again)["existing"], true);
  // The count is taken before the refused calls, so nodes they had written before failing would
  // show.
  const int64_t nodes = count("local_nodes");
  EXPECT_EQ(call_as("send_message", "1", Json{{"message", "Something else"}, {"thread_id", "t2"}}).error(),
            "Launch request orch\x1f" "1 was already used with different launch parameters.");
  EXPECT_EQ(count("local_nodes"), nodes);
  // The same id for another thread names the thread, whatever the arguments.
  add_thread("t3", "w1");
  // The message is unchanged here; the thread alone makes the request different, and the error
  // says so.
  EXPECT_EQ(call_as("send_message", "1", Json{{"message", "Do the work"}, {"thread_id", "t3"}}).error(),
            "Launch request orch\x1f" "1 belongs to a different thread.");
  EXPECT_EQ(count("local_nodes"), nodes);
  auto second = call_as("send_message", "2", Json{{"message", "Something else"}, {"thread_id", "t2"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)["runId"], (*sent)["runId"]);
  // Five calls were made and two runs started: the repeat and both refusals did not reach the
  // starter.
  EXPECT_EQ(starter->calls(), 2u);
  EXPECT_EQ(count("agent_run_ledger"), 2);
}

TEST_F(ThreadControlDelegation, SendBelowACompletedParentContinuesItsContext) {
  connect_repository();
  // The output commit is spelled in camel case here and with underscores in the spawn test; both
  // spellings are read.
  node(Json{{"id", "done"}, {"role", "assistant"}, {"threadId", "t1"}, {"path_ids", {"r0", "done"}},
            {"outputCommitSha", "out1"}});
  ledger("done", "completed", "'completed'");
  add_thread("t2", "w1");
  // The parent lives in t1, so naming t2 contradicts it. The call is refused instead of one of the
  // two being preferred.
  EXPECT_EQ(call_as("send_message", "1", Json{{"message", "m"}, {"parent_node_id", "done"}, {"thread_id", "t2"}}).error(),
            "thread_id conflicts with the thread inferred from parent_node_id.");
  EXPECT_EQ(call_as("send_message", "2", Json{{"parent_node_id", "done"}}).error(), "message is required.");
  auto sent = call_as("send_message", "3",
                      Json{{"message", "go on"}, {"parent_node_id", "done"}, {"thread_id", "t1"},
                           {"agent_type", "codex"}, {"model", "gpt-5"}});
  ASSERT_TRUE(sent) << sent.error();
  Json u = payload((*sent)["userNodeId"]);
  EXPECT_EQ(u["parentId"], "done");
  EXPECT_EQ(u["path_ids"], (Json{"r0", "done", (*sent)["userNodeId"]}));
  // The new run starts from what its parent produced, not from a base of the thread or the
  // workspace.
  EXPECT_EQ(starter->intents.at(0).parent_commit, "out1");
  EXPECT_EQ(starter->intents.at(0).agent_type, "codex");
  auto row = read(db::leases::get_agent_launch_request, std::string("orch\x1f" "3")).value().value();
  auto stored = agent_launch::decode_durable_record(row.request_json).value().first;
  // A parent node makes the run continue the active context, where a message without a parent
  // starts fresh. Switching to Codex does not change that.
  EXPECT_EQ(stored.context_policy, "continue");
  EXPECT_EQ(stored.context_mode, "active");
  EXPECT_EQ(stored.parent_node_id, "done");
}

// A run's final payload names no thread; the node's row keeps it, and the message goes there.
TEST_F(ThreadControlDelegation, SendBelowANodeWhoseRunCompletedGoesToItsThread) {
  connect_repository();
  node(Json{{"id", "done"}, {"role", "assistant"}, {"threadId", "t1"}});
  agents::AgentRunSnapshot snapshot;
  snapshot.assistant_node_id = "done";
  snapshot.run_id = "run-done";
  snapshot.status = "completed";
  snapshot.output_commit_sha = "out1";
  // The metadata names the workspace but no thread, so the thread can only be learnt from
  // elsewhere.
  snapshot.execution_data = Json{{"workspace_id", "w1"}};
  ASSERT_TRUE(agents::persist_local_node_snapshot(*app, store.get(), snapshot));
  ledger("done", "completed", "'completed'");
  // This is the condition the test is about: if the payload still named the thread, the send below
  // would succeed without using the row.
  ASSERT_FALSE(payload("done").contains("threadId"));

  auto sent = call_as("send_message", "1", Json{{"message", "go on"}, {"parent_node_id", "done"}});
  ASSERT_TRUE(sent) << sent.error();
  Json u = payload((*sent)["userNodeId"]);
  // No thread_id was passed, so "t1" comes from the column of the parent's row.
  EXPECT_EQ(u["threadId"], "t1");
  EXPECT_EQ(u["parentId"], "done");
  EXPECT_EQ(payload((*sent)["assistantNodeId"])["threadId"], "t1");
  EXPECT_EQ(starter->intents.at(0).parent_commit, "out1");
}

// The runtime is resolved before anything is written. A refusal there leaves the thread without a
// first message, so a later send can still claim that place.
TEST_F(ThreadControlDelegation, ARefusedRuntimeClaimsNoFirstMessage) {
  connect_repository();
  exec("UPDATE local_workspaces SET base_commit_sha = 'wbase' WHERE id = 'w1'");
  add_thread("t2", "w1");
  EXPECT_EQ(call_as("send_message", "1", Json{{"message", "m"}, {"thread_id", "t2"}, {"agent_type", "codex"}}).error(),
            "model is required when agent_type switches providers.");
  // The helper returns an SQL NULL as the text "NULL".
  EXPECT_EQ(scalar("SELECT first_message_id FROM thread_sessions WHERE id = 't2'"), "NULL");
  EXPECT_EQ(count("agent_launch_requests"), 0);

  // A launch that fails after writing its nodes: the user node exists and may be the first message.
  starter->fail_with = "Login profile claude-1 is not ready";
  auto failed = call_as("send_message", "2", Json{{"message", "m"}, {"thread_id", "t2"}});
  EXPECT_EQ(failed.error(), "Login profile claude-1 is not ready");
  // The failed launch is reported to the caller, yet its user node stays and keeps its place as
  // the thread's first message.
  EXPECT_NE(scalar("SELECT first_message_id FROM thread_sessions WHERE id = 't2'"), "NULL");
}

}  // namespace
