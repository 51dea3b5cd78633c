// Background insight candidates, local insights, dismissal and feedback on a real store file.
#include <gtest/gtest.h>

#include "common/json.h"
#include "sync/insights.h"
#include "sync_fixture.h"

namespace {

using common::Json;

// Scores that pass the attention gate; priority (p - 0.1) with the others at 0.8 and risk 0.4.
Json passing(const std::string& id, double relevance = 0.8) {
  // The id is part of the claim, so the content of a stored row tells which candidate it came
  // from. The priority is 0.2 * (5 * 0.8) - 0.25 * 0.4 = 0.7; with relevance 0.7 it is 0.68, which
  // still passes but ranks lower.
  return Json{{"id", id},
              {"claim", "The cache key ignores the locale " + id},
              {"rationale", "because one two three four five six seven eight"},
              {"relevance", relevance},
              {"novelty", 0.8},
              {"actionability", 0.8},
              {"timing", 0.8},
              {"confidence", 0.8},
              {"risk", 0.4}};
}

class Insights : public sync_test::SyncStore {
 protected:
  // W has an account and its changes are queued for upload; L has none and keeps them local. The
  // base set-up runs first, as the workspaces are added to the store it prepares.
  void SetUp() override {
    SyncStore::SetUp();
    add_workspace("W", "me", "acct");
    add_workspace("L", "me");
  }

  // Every run made here belongs to the node "parent", so within a workspace a second call meets
  // the insight that the first one surfaced. A test that needs another node builds its run by
  // hand.
  Result<std::pair<uint64_t, uint64_t>> persist(std::vector<Json> candidates, const std::string& workspace = "W",
                                                const std::string& run_node = "run-1") {
    insights::BackgroundInsightRun run;
    run.context = {workspace, "parent", run_node, "light", "light_assistant_completed", 1, 2, 3};
    run.user_id = "me";
    run.candidates = std::move(candidates);
    run.summary = "what the run said";
    return insights::persist_background_insight_candidates_for_user(*store, std::move(run));
  }
  // The query helper returns fields joined by "|" with a newline after each row, and shows NULL as
  // "-".
  std::string candidates() { return query("SELECT id, status FROM insight_candidates ORDER BY id"); }

  // The mutation names one change: it ends the idempotency key, so a repeated call with the same
  // mutation falls on the event already queued.
  Result<db::LocalSyncEventRow> upsert(const std::string& payload, const std::string& workspace = "W",
                                       const std::optional<std::string>& mutation = std::nullopt,
                                       const std::string& id = "i1") {
    return insights::upsert_local_insight_payload_for_user(*store, workspace, std::string("me"), id, payload, mutation);
  }
  // Read from the store when needed, because the idempotency keys of queued events begin with it.
  std::string device() { return scalar("SELECT value FROM local_app_kv WHERE key = 'device_id'"); }
  // Most stamps in these tables are milliseconds kept as text; local_updated_at is in seconds.
  const std::string now_text = std::to_string(kStartSeconds * 1000);
};

TEST_F(Insights, ARunSurfacesItsBestPassingCandidateAndMirrorsIt) {
  // Of the eight inputs, three are dropped for want of a readable claim: the blank one, the plain
  // text and the one with just an id. "high" and "tie-first" share priority 0.7, and "low" has
  // 0.68. "archived" loses 0.15 confidence because its risk of 0.8 has no support, which leaves
  // 0.2 * 2.5 - 0.25 * 0.8 = 0.3.
  auto stored = persist({passing("low", 0.7), passing("high"), passing("tie-first", 0.8),
                         Json{{"id", "quiet"}, {"claim", "The cache key ignores the locale here"}},  // 0.4425: validated
                         Json{{"id", "archived"}, {"claim", "The cache key ignores the locale here"}, {"risk", 0.8}},
                         Json{{"claim", "  "}}, Json("not an object"), Json{{"id", "drop"}}});
  ASSERT_TRUE(stored) << stored.error();
  // The pair counts the candidates stored and the insights surfaced. A run surfaces one at most
  // here, although three of these pass the gate.
  EXPECT_EQ(*stored, (std::pair<uint64_t, uint64_t>{5, 1}));
  // Of equal priorities the last one is surfaced.
  EXPECT_EQ(candidates(), "archived|archived\nhigh|validated\nlow|validated\nquiet|validated\ntie-first|surfaced\n");
  // The run leaves a single observation however many candidates it had. Its event type is the
  // trigger's without the leading "light_".
  EXPECT_EQ(query("SELECT workspace_id, source_node_id, source_event_type, summary, created_at FROM background_observations"),
            "W|parent|assistant_completed|what the run said|" + now_text + "\n");
  // One exploration for each of the five stored candidates, including those that were not
  // surfaced.
  EXPECT_EQ(query("SELECT count(*), min(created_at), max(created_at), min(run_node_id) FROM insight_explorations"),
            "5|" + now_text + "|" + now_text + "|run-1\n");
  EXPECT_EQ(query("SELECT id, candidate_id, workspace_id, round(priority, 4), dismissed_at, created_at FROM surfaced_insights"),
            "tie-first|tie-first|W|0.7|-|" + now_text + "\n");

  // The mirror: a local insight and its pending outbox event keyed by run and candidate.
  EXPECT_EQ(query("SELECT id, content, parent_node_id, status FROM local_insights"),
            "tie-first|The cache key ignores the locale tie-first|parent|active\n");
  // Two different statuses: the payload says "surfaced", as the candidate does, while the local
  // insight's own column says "active".
  auto mirrored = common::parse_json(scalar("SELECT payload_json FROM local_insights"));
  EXPECT_EQ((*mirrored)["status"], "surfaced");
  EXPECT_EQ((*mirrored)["surfaceReason"], "Validated as novel, relevant, actionable, and timely.");
  // The mutation part of the key is "run-1:tie-first", the run and then the candidate, so the same
  // candidate surfaced by another run gets a key of its own.
  EXPECT_EQ(query("SELECT event_type, status, user_id, idempotency_key FROM local_sync_events"),
            "insight.upsert|pending|me|" + device() + ":insight.upsert:tie-first:run-1:tie-first\n");

  // The listing: surfaced first, then by priority (validated ones by their own scores).
  auto listed = insights::list_local_insight_candidates(*store, "W");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> order;
  for (const auto& row : *listed) order.push_back(row.candidate_id);
  EXPECT_EQ(order, (std::vector<std::string>{"tie-first", "high", "low", "quiet", "archived"}));
  // These fields come from the surfaced insight, so a validated row has no priority to show, even
  // though its own scores decide its place in the list.
  EXPECT_EQ((*listed)[0].surfaced_insight_id, "tie-first");
  EXPECT_NEAR(*(*listed)[0].priority, 0.7, 1e-12);
  EXPECT_EQ((*listed)[1].priority, std::nullopt);
  EXPECT_EQ(to_json((*listed)[0]).size(), 21u);

  // While that insight is open, a later run surfaces nothing more for the node.
  clock->advance_millis(5000);
  // "next" has priority 0.7 and would pass by itself; it stays validated because "tie-first" is
  // still open on the same node.
  auto later = persist({passing("next")}, "W", "run-2");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, (std::pair<uint64_t, uint64_t>{1, 0}));
  EXPECT_EQ(scalar("SELECT status FROM insight_candidates WHERE id = 'next'"), "validated");
}

TEST_F(Insights, NothingReadableWritesNothing) {
  // With nothing to store, the observation is left out too, so an empty run leaves no trace.
  EXPECT_EQ(*persist({}), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(*persist({Json{{"content", " "}}}), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(count("background_observations"), 0);
}

TEST_F(Insights, AStoredAgainCandidateKeepsItsFirstCreationAndAnUnknownOpenCountWritesNothing) {
  // This claim brings no scores, so it gets the default priority of 0.4425 and is merely
  // validated. The second run, seven seconds later, stores a passing candidate under the same id:
  // status, update time and exploration are replaced, and the creation time stays.
  ASSERT_TRUE(persist({Json{{"id", "c"}, {"claim", "A claim with at least five words"}}}));
  clock->advance_millis(7000);
  ASSERT_TRUE(persist({passing("c")}, "W", "run-2"));
  const std::string later = std::to_string((kStartSeconds + 7) * 1000);
  EXPECT_EQ(query("SELECT status, created_at, updated_at FROM insight_candidates"), "surfaced|" + now_text + "|" + later + "\n");
  auto listed = insights::list_local_insight_candidates(*store, "W");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_NE((*listed)[0].exploration_json->find("because one two"), std::string::npos);  // the later one

  // The open count cannot be read: the call fails and writes nothing.
  // (a view whose dismissed_at cannot be computed stands in for a store that cannot answer).
  exec_script("ALTER TABLE surfaced_insights RENAME TO surfaced_rows; "
              "CREATE VIEW surfaced_insights AS SELECT id, candidate_id, workspace_id, surface_reason, priority, "
              "seen_at, acted_at, json('not json') AS dismissed_at, promoted_node_id, created_at, updated_at "
              "FROM surfaced_rows");
  // Taken after the view is in place and compared again after the call. Candidate "d" would pass
  // the gate, so it would have been stored had the count not failed first.
  const std::string before = query("SELECT count(*) FROM background_observations") + candidates();
  auto failed = persist({passing("d")}, "W", "run-3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "malformed JSON");
  EXPECT_EQ(query("SELECT count(*) FROM background_observations") + candidates(), before);
}

TEST_F(Insights, WithoutBackupTheMirrorIsLocalAndAFailingMirrorKeepsTheCandidates) {
  // L has no account: the insight still gets its local row, but no event is queued for upload.
  EXPECT_EQ(*persist({passing("c")}, "L"), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_EQ(count("local_insights"), 1);
  EXPECT_EQ(count("local_sync_events"), 0);

  // Refuses the mirror's insert and nothing else, so the candidate tables can still be written.
  exec_script("CREATE TRIGGER refuse BEFORE INSERT ON local_insights BEGIN SELECT RAISE(ABORT, 'insight refused'); END");
  add_node("p2", "W", std::nullopt, "user", std::nullopt, "{}");
  // Built by hand to use another node and to leave out all three token counts, which must not keep
  // the candidate from being stored.
  insights::BackgroundInsightRun run;
  run.context = {"W", "p2", "run-9", "light", "light_assistant_completed", std::nullopt, std::nullopt, std::nullopt};
  run.candidates = {passing("m")};
  auto failed = insights::persist_background_insight_candidates_for_user(*store, std::move(run));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "insight refused");
  // The candidate is still surfaced although the call returned an error. The mirror's failure is
  // reported but does not undo what was stored before it, so a caller must not take an error to
  // mean that nothing was written.
  EXPECT_EQ(scalar("SELECT status FROM insight_candidates WHERE id = 'm'"), "surfaced");
}

TEST_F(Insights, UpsertChecksThePayloadInOrder) {
  // The text must parse first, then content is checked, then the parent node. {"content":5} is
  // refused for its content although a parent is given. A null parentNodeId hides a filled
  // parent_node_id, because a key that is present wins even when null. The parse error is taken
  // from the parser, so its wording is not pinned here.
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {"{", common::parse_json("{").error()},
      {"[1]", "Insight content is required."},
      {"\"text\"", "Insight content is required."},
      {R"({"content":"  "})", "Insight content is required."},
      {R"({"content":5,"parentNodeId":"p"})", "Insight content is required."},
      {R"({"content":"c"})", "Insight parentNodeId is required."},
      {R"({"content":"c","parentNodeId":null,"parent_node_id":"p"})", "Insight parentNodeId is required."},
      {R"({"content":"c","parentNodeId":" "})", "Insight parentNodeId is required."},
  };
  for (const auto& c : cases) {
    auto row = upsert(c.payload);
    ASSERT_FALSE(row) << c.payload;
    EXPECT_EQ(row.error(), c.error) << c.payload;
  }
  // The checks come before the first write, so a refused payload leaves no row.
  EXPECT_EQ(count("local_insights"), 0);
}

TEST_F(Insights, UpsertStoresTheProjectionAndQueuesTheChange) {
  // Fields of unusual form, to show what the columns make of them: content and parent are trimmed,
  // an isLocal that is not a boolean counts as 1, and the given createdAt is used as it stands.
  // The payload column keeps the text unchanged, spaces and the unknown "z" included.
  const std::string payload =
      R"({"content":"  spaced  ","parent_node_id":" p ","isLocal":"yes","validationResults":null,"z":1,"createdAt":"first"})";
  auto local = upsert(payload, "L");
  ASSERT_TRUE(local) << local.error();
  // The returned row is made up for the caller and not stored, as the empty event table shows. Its
  // id says so, and also serves as the idempotency key.
  EXPECT_EQ(local->id, "local-only:insight.upsert:i1");
  EXPECT_EQ(local->idempotency_key, local->id);
  EXPECT_EQ(local->status, "local_only");
  EXPECT_EQ(local->user_id, "me");
  EXPECT_EQ(count("local_sync_events"), 0);
  EXPECT_EQ(query("SELECT workspace_id, agent_type, is_local, content, parent_node_id, validation_results_json, "
                  "status, created_at, updated_at, local_updated_at FROM local_insights"),
            "L|hypothesis|1|spaced|p|null|active|first|" + now_text + "|" + std::to_string(kStartSeconds) + "\n");
  EXPECT_EQ(scalar("SELECT payload_json FROM local_insights"), payload);

  // In a backed-up workspace the change is queued; the same mutation lands on one row.
  exec("UPDATE local_insights SET status = 'dismissed', deleted_at = 'x', server_ack_at = '99'");
  clock->advance_millis(3000);
  // The same insight id as before, now in W: the existing row is rewritten and moves to the other
  // workspace instead of a second one being added.
  auto queued = upsert(R"({"content":"c","parentNodeId":"p","agentType":"risk","createdAt":"second"})", "W", "m1");
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->status, "pending");
  EXPECT_EQ(queued->idempotency_key, device() + ":insight.upsert:i1:m1");
  // The event wraps the whole insight with the action and the workspace. Its createdAt is
  // "second", as sent, although the stored row keeps "first".
  EXPECT_EQ(queued->payload_json,
            R"({"action":"upsert","insight":{"agentType":"risk","content":"c","createdAt":"second","parentNodeId":"p"},)"
            R"("workspaceId":"W"})");
  auto again = upsert(R"({"content":"d","parentNodeId":"p"})", "W", "m1");
  ASSERT_TRUE(again);
  // The same mutation gives the same key, and so the event already queued rather than a second
  // upload.
  EXPECT_EQ(again->id, queued->id);
  EXPECT_EQ(count("local_sync_events"), 1);
  // The last payload has no agentType, so the column returns to hypothesis instead of keeping
  // "risk". Its missing validationResults becomes NULL, shown as "-", where an explicit null was
  // stored as the text "null". The upsert reopens the insight and clears deleted_at, while the
  // first creation time and the acknowledgement 99 survive.
  EXPECT_EQ(query("SELECT workspace_id, agent_type, content, validation_results_json, status, deleted_at, "
                  "created_at, server_ack_at FROM local_insights"),
            "W|hypothesis|d|-|active|-|first|99\n");
}

TEST_F(Insights, ListingShowsOpenSurfacedInsightsWithTheirUploadState) {
  // Two rows must not be listed: "c" is dismissed, and the candidate of "d" is just validated. The
  // others come by priority and then by latest update: "b" (0.5, 300), "a" (0.5, 200), "e" (0.1).
  // "b" has no local insight, so its payload and times come from the candidate and the surfaced
  // row. The acknowledgement "x12" of "e" is not a number and is listed as null.
  exec_script(R"sql(
INSERT INTO insight_candidates (id, workspace_id, parent_node_id, agent_kind, claim, status, payload_json, created_at, updated_at)
VALUES ('a', 'W', 'p', 'kb', 'A', 'surfaced', '{"from":"candidate a"}', '1', '1'),
       ('b', 'W', 'p', 'kb', 'B', 'promoted', '{"from":"candidate b"}', '1', '1'),
       ('c', 'W', 'p', 'kb', 'C', 'surfaced', '{}', '1', '1'),
       ('d', 'W', 'p', 'kb', 'D', 'validated', '{}', '1', '1'),
       ('e', 'W', 'p', 'kb', 'E', 'surfaced', '{}', '1', '1');
INSERT INTO surfaced_insights (id, candidate_id, workspace_id, surface_reason, priority, dismissed_at, created_at, updated_at)
VALUES ('a', 'a', 'W', 'r', 0.5, NULL, 's-a', '200'), ('b', 'b', 'W', 'r', 0.5, NULL, 's-b', '300'),
       ('c', 'c', 'W', 'r', 0.9, '5', 's-c', '1'), ('d', 'd', 'W', 'r', 0.9, NULL, 's-d', '1'),
       ('e', 'e', 'W', 'r', 0.1, NULL, 's-e', '1');
INSERT INTO local_insights (id, workspace_id, agent_type, content, parent_node_id, payload_json, created_at, updated_at,
                            local_updated_at, server_ack_at)
VALUES ('a', 'W', 'kb', 'A', 'p', '{"from":"insight a"}', 'i-a', 'u-a', 1, '1700000000'),
       ('e', 'W', 'kb', 'E', 'p', '{}', 'i-e', 'u-e', 1, 'x12');
)sql");
  // Three events for "a", to show how they are summed up. The retry count is the largest among
  // those not synced, 4 rather than 2, and the 9 of the synced one is ignored. The next retry
  // comes from the pending event, and the error from the one updated last. With uploads
  // outstanding, the insight is "local_only" despite its acknowledgement.
  add_event("ea1", "W", "insight", "a", "insight.upsert", "dead");
  exec("UPDATE local_sync_events SET attempt_count = 4, last_error = 'old', updated_at = 1 WHERE id = 'ea1'");
  add_event("ea2", "W", "insight", "a", "insight.upsert", "pending", "{}", "me", "acct", kStartSeconds, kStartSeconds + 30);
  exec("UPDATE local_sync_events SET attempt_count = 2, last_error = 'new', updated_at = 2 WHERE id = 'ea2'");
  add_event("ea3", "W", "insight", "a", "insight.upsert", "synced");
  exec("UPDATE local_sync_events SET attempt_count = 9 WHERE id = 'ea3'");

  auto listed = insights::list_local_insights(*store, "W");
  ASSERT_TRUE(listed) << listed.error();
  Json rows = Json::array();
  // Goes through text to get plain Json values, which compare equal whatever the order of their
  // keys.
  for (const auto& row : *listed) rows.push_back(Json::parse(to_json(row).dump()));
  EXPECT_EQ(rows, Json::parse(R"([
    {"insightId":"b","workspaceId":"W","payload":"{\"from\":\"candidate b\"}","syncStatus":"local_only",
     "createdAt":"s-b","updatedAt":"300","serverAckAt":null,"retryAttempt":0,"nextRetryAt":null,"lastUploadError":null},
    {"insightId":"a","workspaceId":"W","payload":"{\"from\":\"insight a\"}","syncStatus":"local_only",
     "createdAt":"i-a","updatedAt":"u-a","serverAckAt":1700000000,"retryAttempt":4,"nextRetryAt":1700000030,
     "lastUploadError":"new"},
    {"insightId":"e","workspaceId":"W","payload":"{}","syncStatus":"persisted","createdAt":"i-e","updatedAt":"u-e",
     "serverAckAt":null,"retryAttempt":0,"nextRetryAt":null,"lastUploadError":null}])"));
}

TEST_F(Insights, DismissalReachesEveryTableInOneTransaction) {
  ASSERT_TRUE(persist({passing("c")}));
  // Treats the upsert as uploaded, so the dismissal below is the one event still waiting.
  exec("UPDATE local_sync_events SET status = 'synced'");
  clock->advance_millis(2000);
  auto dismissed = insights::local_first_dismiss_insight(*store, "W", "me", "c");
  ASSERT_TRUE(dismissed) << dismissed.error();
  EXPECT_EQ(dismissed->event_type, "insight.dismiss");
  EXPECT_EQ(dismissed->status, "pending");
  EXPECT_EQ(dismissed->payload_json, R"({"action":"dismiss","insightId":"c","workspaceId":"W"})");
  const std::string then = std::to_string((kStartSeconds + 2) * 1000);
  // The local insight, the surfaced insight and the candidate are kept in separate tables, and
  // each is checked because each must learn of the dismissal.
  EXPECT_EQ(query("SELECT status, deleted_at, updated_at FROM local_insights"), "dismissed|" + then + "|" + then + "\n");
  EXPECT_EQ(query("SELECT dismissed_at FROM surfaced_insights"), then + "\n");
  EXPECT_EQ(query("SELECT status FROM insight_candidates"), "dismissed\n");
  EXPECT_EQ(query("SELECT insight_id, action, context_json FROM insight_feedback"),
            "c|dismissed|{\"userId\":\"me\",\"workspaceId\":\"W\"}\n");
  // Both listings leave the insight out, although its rows are still in the tables.
  EXPECT_TRUE(insights::list_local_insights(*store, "W")->empty());
  EXPECT_TRUE(insights::list_local_insight_candidates(*store, "W")->empty());

  // A second dismissal keeps the first stamps and adds a feedback row and an event.
  clock->advance_millis(2000);
  ASSERT_TRUE(insights::local_first_dismiss_insight(*store, "W", "me", "c"));
  // The first dismissal time stays, even though the second call came two seconds later.
  EXPECT_EQ(query("SELECT dismissed_at FROM surfaced_insights"), then + "\n");
  EXPECT_EQ(count("insight_feedback"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM local_sync_events WHERE event_type = 'insight.dismiss'"), "2");

  // Stored again without clearing the gate, the candidate is listed while its insight stays
  // dismissed: no surfaced fields.
  ASSERT_TRUE(persist({Json{{"id", "c"}, {"claim", "The cache key ignores the locale here"}}}, "W", "run-2"));
  auto relisted = insights::list_local_insight_candidates(*store, "W");
  ASSERT_TRUE(relisted) << relisted.error();
  ASSERT_EQ(relisted->size(), 1u);
  EXPECT_EQ((*relisted)[0].status, "validated");
  EXPECT_EQ((*relisted)[0].priority, std::nullopt);
  EXPECT_EQ((*relisted)[0].surface_reason, std::nullopt);
  EXPECT_EQ((*relisted)[0].surfaced_insight_id, std::nullopt);

  // A surfacing of the same candidate reopens it, keeping what the user did with it.
  exec("UPDATE surfaced_insights SET seen_at = 'seen'");
  // A dismissed insight does not count as open, so it does not keep the node from surfacing again.
  // The existing row is reused: dismissed_at is cleared and seen_at stays.
  ASSERT_TRUE(persist({passing("c")}, "W", "run-3"));
  EXPECT_EQ(query("SELECT dismissed_at, seen_at FROM surfaced_insights"), "-|seen\n");
  EXPECT_EQ(insights::list_local_insight_candidates(*store, "W")->at(0).surfaced_insight_id, "c");

  // A failing statement leaves nothing of the dismissal.
  exec_script("CREATE TRIGGER refuse BEFORE INSERT ON insight_feedback BEGIN SELECT RAISE(ABORT, 'no feedback'); END");
  const std::string before = query("SELECT status FROM local_insights") + query("SELECT dismissed_at FROM surfaced_insights");
  auto failed = insights::local_first_dismiss_insight(*store, "W", "me", "c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no feedback");
  EXPECT_EQ(query("SELECT status FROM local_insights") + query("SELECT dismissed_at FROM surfaced_insights"), before);
}

TEST_F(Insights, FeedbackStampsTheSurfacedInsight) {
  ASSERT_TRUE(persist({passing("c")}));
  // Turns the outcome into text, "<ok>" or the error, so success and failure are compared in the
  // same way.
  auto feedback = [&](const std::string& action, const std::optional<std::string>& context = std::nullopt) {
    auto done = insights::record_local_insight_feedback(*store, "W", "me", "c", action, context);
    return done ? std::string("<ok>") : done.error();
  };
  // Actions are matched with their case and before a row is written, so a refused one leaves no
  // feedback.
  EXPECT_EQ(feedback("Seen"), "Unsupported insight feedback action: Seen");
  EXPECT_EQ(feedback(""), "Unsupported insight feedback action: ");
  EXPECT_EQ(count("insight_feedback"), 0);

  const std::string t0 = now_text;
  // A context that is not a JSON object does not make the call fail; it is kept under "value".
  // This text does not parse and becomes null, while "[1]" below is stored as the array.
  EXPECT_EQ(feedback("seen", "not json"), "<ok>");
  clock->advance_millis(1000);
  const std::string t1 = std::to_string((kStartSeconds + 1) * 1000);
  EXPECT_EQ(feedback("seen", "[1]"), "<ok>");
  // The first "seen" fixes seen_at at t0; the second, a second later, moves just updated_at.
  EXPECT_EQ(query("SELECT seen_at, acted_at, updated_at FROM surfaced_insights"), t0 + "|-|" + t1 + "\n");
  // The context names another user and workspace, but the stored row has those of the call, which
  // replace them. Other keys such as "where" are kept.
  EXPECT_EQ(feedback("copied", R"({"workspaceId":"forged","userId":"forged","where":"panel"})"), "<ok>");
  EXPECT_EQ(query("SELECT seen_at, acted_at FROM surfaced_insights"), t0 + "|" + t1 + "\n");
  EXPECT_EQ(feedback("promoted"), "<ok>");
  // A promotion without a node id is accepted and leaves the column NULL; the next call, which
  // names one, fills it in.
  EXPECT_EQ(query("SELECT promoted_node_id FROM surfaced_insights"), "-\n");
  EXPECT_EQ(feedback("promoted", R"({"promotedNodeId":"n7"})"), "<ok>");
  EXPECT_EQ(feedback("ignored"), "<ok>");
  EXPECT_EQ(feedback("dismissed"), "<ok>");
  // Recording "dismissed" as feedback does not dismiss the insight: dismissed_at stays NULL and
  // the candidate stays promoted. The dismissal itself goes through local_first_dismiss_insight,
  // which also queues an event.
  EXPECT_EQ(query("SELECT promoted_node_id, dismissed_at FROM surfaced_insights"), "n7|-\n");
  EXPECT_EQ(query("SELECT status FROM insight_candidates"), "promoted\n");
  // The seven accepted calls in the order they were made; the two refused actions do not appear.
  EXPECT_EQ(query("SELECT action, context_json FROM insight_feedback ORDER BY rowid"),
            "seen|{\"userId\":\"me\",\"value\":null,\"workspaceId\":\"W\"}\n"
            "seen|{\"userId\":\"me\",\"value\":[1],\"workspaceId\":\"W\"}\n"
            "copied|{\"userId\":\"me\",\"where\":\"panel\",\"workspaceId\":\"W\"}\n"
            "promoted|{\"userId\":\"me\",\"workspaceId\":\"W\"}\n"
            "promoted|{\"promotedNodeId\":\"n7\",\"userId\":\"me\",\"workspaceId\":\"W\"}\n"
            "ignored|{\"userId\":\"me\",\"workspaceId\":\"W\"}\n"
            "dismissed|{\"userId\":\"me\",\"workspaceId\":\"W\"}\n");
  // Feedback stays on this device: the one kind of event found is the upsert queued when the
  // candidate surfaced.
  EXPECT_EQ(scalar("SELECT count(*) FROM local_sync_events WHERE event_type <> 'insight.upsert'"), "0");

  // The row and its stamp land together: a failing stamp leaves no orphan feedback.
  exec_script("CREATE TRIGGER refuse BEFORE UPDATE ON surfaced_insights BEGIN SELECT RAISE(ABORT, 'no stamp'); END");
  EXPECT_EQ(feedback("seen"), "no stamp");
  EXPECT_EQ(count("insight_feedback"), 7);
}

}  // namespace
