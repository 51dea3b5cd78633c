// Each outbox row as its REST request against a loopback server owned by the test, and how the
// answers are judged.
#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "db/outbox/push.h"
#include "support/http_file_server.h"
#include "sync/cloud_requests.h"

namespace {

using cloud_sync::CloudHttpClient;
using cloud_sync::SyncFailure;
using common::Json;
using test_support::HttpFileServer;
using test_support::HttpRoute;

// Builds an outbox row as it looks while being sent. The idempotency key follows from the
// arguments: "node.tags.remove" on "n" gives "dev:node.tags.remove:n:m". An absent workspace and
// an empty one stay distinct, because some events treat them differently.
db::LocalSyncEventRow event_row(const std::string& entity, const std::string& event, const std::string& entity_id,
                                const std::optional<std::string>& workspace, const std::string& payload) {
  db::LocalSyncEventRow row;
  row.id = "row-1";
  row.entity_type = entity;
  row.event_type = event;
  row.entity_id = entity_id;
  row.workspace_id = workspace;
  row.payload_json = payload;
  row.idempotency_key = "dev:" + event + ":" + entity_id + ":m";
  row.status = "in_flight";
  return row;
}

// Each test gets its own server and client, so the list of received requests starts empty. Members
// are destroyed in reverse order, so the client goes before the server it talks to.
class CloudRequests : public ::testing::Test {
 protected:
  // The outer level tells whether the row was sent successfully, the inner one whether the answer
  // holds JSON for the caller. A success without a value is therefore normal.
  std::expected<std::optional<Json>, SyncFailure> send(const db::LocalSyncEventRow& row, const std::string& token = "tok") {
    return cloud_sync::sync_event(*client, token, server.base_url() + "/api", row);
  }
  // Drops the permanent flag; tests that care about it call send and look at the failure
  // themselves.
  std::string error_of(const db::LocalSyncEventRow& row) {
    auto outcome = send(row);
    return outcome ? std::string("<ok>") : outcome.error().message;
  }

  HttpFileServer server;
  // Bounds a busy machine's loopback server answers well within.
  std::unique_ptr<CloudHttpClient> client = CloudHttpClient::create({std::chrono::seconds(30),
                                                                     std::chrono::seconds(30)}).value();
};

// Sends one row per case and compares the request the server saw, piece by piece. The cases also
// fix what is taken from the payload: adding tags sends just the tags, adding a highlight sends
// color, id and range with null for a missing range, and updating a highlight sends the color
// alone.
TEST_F(CloudRequests, EveryEventHasItsRequest) {
  // The name stands before the id here and after it in the expected bodies, since the payload is
  // parsed and printed with sorted keys.
  const std::string workspace_payload = R"({"name":"N","id":"w/1"})";
  const struct {
    const char* entity;
    const char* event;
    // Ids go into the path as one escaped segment: "t#1" becomes "t%231", and "h%1" becomes
    // "h%251" because the percent sign is escaped too. The ids "." and ".." are written as %2E and
    // %2E%2E, as they would otherwise be read as steps within the path.
    const char* entity_id;
    // Conversion accepts an empty workspace and leaves an empty path segment. Insight events fall
    // back to the entity id instead, so "i1" lands in the path, and the commit graph row does
    // without a workspace.
    std::optional<std::string> workspace;
    // The deletes of a workspace, a thread and a node succeed with text that is not JSON, so their
    // payload must not be parsed. Tag and highlight deletes do need theirs, for the tag or
    // highlight id in the path.
    std::string payload;
    const char* method;
    // For node.update_terminal the presence of the assistantMessage key picks the address. A null
    // value still counts as present and goes to finalize-local-pair; without the key the row goes
    // to finalize.
    const char* target;
    std::optional<std::string> body;  // none: no body and no content type
  } cases[] = {
      {"workspace", "workspace.create", "w/1", "w/1", workspace_payload, "POST", "/api/workspaces",
       R"({"id":"w/1","name":"N"})"},
      {"workspace", "workspace.update", "w/1", "w/1", workspace_payload, "PATCH", "/api/workspaces/w%2F1",
       R"({"id":"w/1","name":"N"})"},
      {"workspace", "workspace.delete", "w/1", "w/1", "not json", "DELETE", "/api/workspaces/w%2F1", std::nullopt},
      {"workspace", "workspace.bootstrap", "8a3c0a6e-2a1f-4bb0-9d52-8f0c8a4e7b11", "w", "{\"b\":1,\"a\":[]}", "POST",
       "/api/workspaces/8a3c0a6e-2a1f-4bb0-9d52-8f0c8a4e7b11/sync/bootstrap", R"({"a":[],"b":1})"},
      {"thread", "thread.create", "t 1", "w?x", "{}", "POST", "/api/workspaces/w%3Fx/threads", "{}"},
      {"thread", "thread.delete", "t#1", "w", "not json", "DELETE", "/api/workspaces/w/threads/t%231", std::nullopt},
      {"thread_conversion", "thread.convert_subgraph", "root", "", R"({"k":1})", "POST",
       "/api/workspaces//threads/convert-subgraph", R"({"k":1})"},
      {"node", "node.delete", "..", "w", "", "DELETE", "/api/messages/%2E%2E/branch", std::nullopt},
      {"node", "node.collapsed.set", "n", "w", R"({"collapsed":true})", "PATCH", "/api/messages/n",
       R"({"collapsed":true})"},
      {"node", "node.tags.add", "n", "w", R"({"tags":["a",3],"other":1})", "POST", "/api/messages/n/tags",
       R"({"tags":["a",3]})"},
      {"node", "node.tags.remove", "n", "w", R"({"tags":["a/b"]})", "DELETE", "/api/messages/n/tags/a%2Fb", std::nullopt},
      {"node", "node.highlight.add", "n", "w", R"({"id":"h%1","color":"red","extra":1})", "POST",
       "/api/messages/n/highlights", R"({"color":"red","id":"h%1","range":null})"},
      {"node", "node.highlight.update", "n", "w", R"({"id":"h%1","color":"blue","range":[1,2]})", "PATCH",
       "/api/messages/n/highlights/h%251", R"({"color":"blue"})"},
      {"node", "node.highlight.delete", "n", "w", R"({"id":"."})", "DELETE", "/api/messages/n/highlights/%2E",
       std::nullopt},
      {"node", "node.update_terminal", "a", "w", R"({"userMessage":{"id":"u"},"assistantMessage":null})", "POST",
       "/api/stream/finalize-local-pair", R"({"assistantMessage":null,"userMessage":{"id":"u"}})"},
      {"node", "node.update_terminal", "a", "w", R"({"userMessage":{"id":"u"}})", "POST", "/api/stream/finalize",
       R"({"userMessage":{"id":"u"}})"},
      {"insight", "insight.upsert", "i1", "", R"({"action":"upsert"})", "POST", "/api/workspaces/i1/insights/sync",
       R"({"action":"upsert"})"},
      {"insight", "insight.dismiss", "i1", "w", R"({"action":"dismiss"})", "POST", "/api/workspaces/w/insights/sync",
       R"({"action":"dismiss"})"},
      {"commit_graph", "commit_graph.git_sync_ingest", "w", std::nullopt, R"({"commits":[]})", "POST",
       "/api/workspaces/w/git-sync/ingest", R"({"commits":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.target);
    server.route(c.target, HttpRoute::answer(200, R"({"ok":true})"));
    // The server keeps its list across cases, so each case counts from here and expects exactly
    // one more request.
    const size_t before = server.received().size();
    auto row = event_row(c.entity, c.event, c.entity_id, c.workspace, c.payload);
    auto outcome = send(row);
    ASSERT_TRUE(outcome) << outcome.error().message;
    auto received = server.received();
    ASSERT_EQ(received.size(), before + 1);
    // Refers into the local copy of the list, which lives until the end of this round.
    const auto& request = received.back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    // Removing tags sends one request per tag and adds the tag to the row's key. The tag is added
    // as it is, "a/b", although the path carries it escaped as "a%2Fb".
    const std::string key = row.idempotency_key + (std::string(c.event) == "node.tags.remove" ? ":a/b" : "");
    EXPECT_EQ(request.header("Idempotency-Key"), key);
    // A request without a body must not carry a content type at all; an empty one would fail this
    // comparison.
    EXPECT_EQ(request.header("Content-Type"), c.body ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(request.body, c.body.value_or(""));
  }
}

// The same status can be a success for one event and a failure for another. Routes are set by path
// and not by method, so the 404 on /api/workspaces/w answers both the delete, which accepts it,
// and the update, which does not.
TEST_F(CloudRequests, AnswersAreJudgedByTheEventsSuccessStatuses) {
  server.route("/api/workspaces/w", HttpRoute::answer(404, R"({"gone":true})"));
  server.route("/api/workspaces/w/threads/t", HttpRoute::answer(404, R"({"gone":true})"));
  server.route("/api/workspaces/w/threads", HttpRoute::answer(404, ""));
  server.route("/api/messages/n", HttpRoute::answer(200, "not json"));
  server.route("/api/stream/finalize", HttpRoute::answer(200, R"({"outputCommitSha":"c"})"));
  server.route("/api/workspaces/w/insights/sync", HttpRoute::answer(200, R"({"read":false})"));

  auto deleted = send(event_row("workspace", "workspace.delete", "w", "w", ""));
  ASSERT_TRUE(deleted);
  // The answer did contain JSON, but a workspace delete hands none back, unlike the thread delete
  // below.
  EXPECT_EQ(*deleted, std::nullopt);
  // The body of the answer follows the reason after a colon; the thread.create case below has an
  // empty body and ends without one.
  EXPECT_EQ(error_of(event_row("workspace", "workspace.update", "w", "w", "{}")),
            R"(workspace.update failed with status 404 Not Found: {"gone":true})");
  auto thread_deleted = send(event_row("thread", "thread.delete", "t", "w", ""));
  ASSERT_TRUE(thread_deleted);
  EXPECT_EQ(*thread_deleted, (Json{{"gone", true}}));
  EXPECT_EQ(error_of(event_row("thread", "thread.create", "t", "w", "{}")),
            "thread.create failed with status 404 Not Found");
  auto not_json = send(event_row("node", "node.collapsed.set", "n", "w", "{}"));
  ASSERT_TRUE(not_json);
  // A success status with an unreadable body is still a success, just without a value.
  EXPECT_EQ(*not_json, std::nullopt);
  auto parsed = send(event_row("node", "node.update_terminal", "n", "w", "{}"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (Json{{"outputCommitSha", "c"}}));
  auto not_read = send(event_row("insight", "insight.upsert", "i", "w", "{}"));
  ASSERT_TRUE(not_read);
  // Insight answers are not handed on, even when they are valid JSON.
  EXPECT_EQ(*not_read, std::nullopt);
}

// Checks the wording and the permanent flag for rows refused on the client's side. A missing
// handler or an unusable header value is permanent, while a missing field, a missing workspace or
// a payload that does not parse is not.
TEST_F(CloudRequests, RowsThatCannotBeSentFailBeforeAnythingIsSent) {
  const struct {
    // The two highlight rows with the unknown event show an order of checks: with a numeric id the
    // missing id is reported first, and only with a text id does the missing handler come up.
    db::LocalSyncEventRow row;
    // One row has a line break in its token, which cannot go into a header value. The last row has
    // the same problem in a tag, which becomes part of the idempotency key.
    std::string token;
    std::string message;
    bool permanent;
  } cases[] = {
      {event_row("thread", "node.delete", "n", "w", "{}"), "tok", "No sync handler for thread node.delete", true},
      {event_row("node", "node.highlight.paint", "n", "w", R"({"id":"h"})"), "tok",
       "No sync handler for node.highlight.paint", true},
      {event_row("node", "node.highlight.paint", "n", "w", R"({"id":1})"), "tok",
       "node.highlight.paint payload is missing id", false},
      {event_row("thread", "thread.create", "t", "", "{}"), "tok", "thread.create event is missing workspace id", false},
      {event_row("thread", "thread.delete", "t", std::nullopt, "{}"), "tok",
       "thread.delete event is missing workspace id", false},
      {event_row("thread_conversion", "thread.convert_subgraph", "r", std::nullopt, "{}"), "tok",
       "thread conversion event is missing workspace_id", false},
      {event_row("node", "node.tags.add", "n", "w", R"({"tags":"a"})"), "tok", "node.tags.add payload is missing tags",
       false},
      {event_row("workspace", "workspace.create", "w", "w", "{oops"), "tok",
       "parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: '{o'; "
       "expected string literal",
       false},
      {event_row("workspace", "workspace.create", "w", "w", "{}"), "tok\r\nX-Evil: 1",
       "workspace.create has an invalid header value", true},
      {event_row("node", "node.tags.remove", "n", "w", R"({"tags":["ok","bad\nkey"]})"), "tok",
       "node.tags.remove has an invalid header value", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The token comes from the case here and not from the default, because one case is about the
    // token itself.
    auto outcome = send(c.row, c.token);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().permanent, c.permanent);
  }
  // The first tag of the last case was sent before its second tag's key was refused.
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].target, "/api/messages/n/tags/ok");
}

// One row can turn into several requests, or none. A tag that is already gone, answered with 404,
// counts as removed just like a 204, so the loop goes on to the next tag.
TEST_F(CloudRequests, TagRemovalSendsOneDeletePerTextTag) {
  server.route("/api/messages/n/tags/a", HttpRoute::answer(404, ""));
  server.route("/api/messages/n/tags/b", HttpRoute::answer(204, ""));
  auto none = send(event_row("node", "node.tags.remove", "n", "w", R"({"tags":[]})"));
  ASSERT_TRUE(none);
  // With no tags there is nothing to ask for, and the row still succeeds.
  EXPECT_TRUE(server.received().empty());
  auto removed = send(event_row("node", "node.tags.remove", "n", "w", R"({"tags":["a",3,"b"]})"));
  ASSERT_TRUE(removed) << removed.error().message;
  auto received = server.received();
  // Three entries give two requests, because the number 3 is not text and is passed over.
  ASSERT_EQ(received.size(), 2u);
  // Each tag has its own key, made from the row's key and the tag, so the two deletes are not
  // taken for repeats of each other.
  EXPECT_EQ(received[0].header("Idempotency-Key"), "dev:node.tags.remove:n:m:a");
  EXPECT_EQ(received[1].header("Idempotency-Key"), "dev:node.tags.remove:n:m:b");
  // A tag the server refuses ends the call at once.
  server.route("/api/messages/n/tags/a", HttpRoute::answer(500, ""));
  EXPECT_EQ(error_of(event_row("node", "node.tags.remove", "n", "w", R"({"tags":["a","b"]})")),
            "node.tags.remove failed with status 500 Internal Server Error");
  // Two requests from the earlier call plus the refused one for "a"; "b" was not tried.
  EXPECT_EQ(server.received().size(), 3u);
}

// Covers answers that lead nowhere. A redirect is reported as a plain status failure, while a
// timeout and a refused connection are transport errors that carry no status.
TEST_F(CloudRequests, RedirectsTimeOutsAndClosedPortsAreTransportOrStatusFailures) {
  HttpFileServer elsewhere;
  auto redirect = HttpRoute::answer(302, "");
  redirect.location = elsewhere.base_url() + "/steal";
  server.route("/api/workspaces", redirect);
  EXPECT_EQ(error_of(event_row("workspace", "workspace.create", "w", "w", "{}")),
            "workspace.create failed with status 302 Found");
  EXPECT_TRUE(elsewhere.received().empty());  // the bearer never left for the other address

  // The limits of 200 ms are well below the 1500 ms the route waits, so the outcome does not hang
  // on small timing differences. A client of its own keeps the shared 30-second one unchanged.
  auto impatient = CloudHttpClient::create({std::chrono::milliseconds(200), std::chrono::milliseconds(200)}).value();
  auto slow = HttpRoute::answer(200, "{}");
  slow.delay = std::chrono::milliseconds(1500);
  server.route("/api/messages/slow", slow);
  auto timed_out = cloud_sync::sync_event(*impatient, "tok", server.base_url() + "/api",
                                          event_row("node", "node.collapsed.set", "slow", "w", "{}"));
  ASSERT_FALSE(timed_out);
  // Just the beginning is compared, as the rest describes the cause in words this test does not
  // fix.
  EXPECT_TRUE(timed_out.error().message.starts_with("node.collapsed.set transport error: ")) << timed_out.error().message;
  // A timeout may pass, so the row must stay open for another attempt.
  EXPECT_FALSE(timed_out.error().permanent);

  std::string closed_base;
  {
    HttpFileServer gone;
    // The address has to be read while the server exists. The end of the block destroys the
    // server, and the address then serves as one where nobody answers.
    closed_base = gone.base_url();
  }
  auto refused = cloud_sync::sync_event(*client, "tok", closed_base, event_row("node", "node.delete", "n", "w", ""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("node.delete transport error: ")) << refused.error().message;
}

// Fixes how a refused answer is worded: event, status, reason, then the trimmed body if anything
// is left of it. A body of whitespace counts as empty, and a status without a known reason gets a
// placeholder.
TEST(CloudResponseErrors, StatusReasonAndBodyAreWorded) {
  // Longer than the 500 characters a message keeps of the body, so the expected text ends after
  // 500.
  const std::string long_body(600, 'x');
  std::string accented;
  // Each round adds one accented letter of two bytes, 600 letters in 1200 bytes. The message keeps
  // 1000 bytes, which is 500 letters: the limit counts characters, so a letter is not cut in half.
  for (int i = 0; i < 600; ++i) accented += "\xC3\xA9";
  const struct {
    long status;
    std::string body;
    std::string message;
  } cases[] = {
      {500, " oops ", "workspace.bootstrap failed with status 500 Internal Server Error: oops"},
      {404, "", "workspace.bootstrap failed with status 404 Not Found"},
      {404, " \n ", "workspace.bootstrap failed with status 404 Not Found"},
      {599, "", "workspace.bootstrap failed with status 599 <unknown status code>"},
      {429, "slow down", "workspace.bootstrap failed with status 429 Too Many Requests: slow down"},
      {500, long_body, "workspace.bootstrap failed with status 500 Internal Server Error: " + std::string(500, 'x')},
      {502, accented, "workspace.bootstrap failed with status 502 Bad Gateway: " + accented.substr(0, 1000)},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_sync::local_sync_response_error("workspace.bootstrap", c.status, c.body), c.message);
}

// Judges the message text alone, so rewording one of these messages would change whether its row
// is tried again. A 404 is final for node.update_terminal and commit_graph.git_sync_ingest but not
// for workspace.update, and the comparison minds upper and lower case.
TEST(CloudResponseErrors, OnlyThreeBeginningsGiveARowUp) {
  const struct {
    const char* message;
    bool permanent;
  } cases[] = {
      {"No sync handler for a b", true},
      {"node.update_terminal failed with status 404 Not Found", true},
      {"node.update_terminal failed with status 404 Not Found: gone", true},
      {"commit_graph.git_sync_ingest failed with status 404 Not Found", true},
      {"node.update_terminal failed with status 500 Internal Server Error", false},
      {"workspace.update failed with status 404 Not Found", false},
      {"no sync handler for a b", false},
      {"node.update_terminal transport error: Couldn't connect to server", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_sync::is_permanent_sync_message(c.message), c.permanent) << c.message;
}

// The pause is 2 to the power of the attempt, held at 1024 seconds from attempt 10 on. The jitter
// stays below a quarter of the pause: 32 seconds allow 0 to 7, and 1024 allow 0 to 255. For 2 and
// 4 seconds that leaves no jitter.
TEST(RetryBackOff, PausesDoubleToTheCapWithBoundedJitter) {
  // The largest possible random input, used to show that the bound holds at the far end of the
  // range.
  const unsigned __int128 all_ones = ~static_cast<unsigned __int128>(0);
  const struct {
    // Attempts start at 1 in these cases, and 40 checks that the cap still holds where plain
    // doubling would be far beyond it.
    int64_t attempt;
    int64_t delay;
    int64_t max_jitter;
  } cases[] = {{1, 2, 0},   {2, 4, 0},    {3, 8, 1},     {4, 16, 3},     {5, 32, 7},
               {9, 512, 127}, {10, 1024, 255}, {11, 1024, 255}, {40, 1024, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(db::outbox::retry_delay_seconds(c.attempt), c.delay);
    EXPECT_EQ(db::outbox::retry_jitter_seconds(c.attempt, 0), 0);
    // A random input that already lies within the range comes back unchanged, so the upper bound
    // can really be reached.
    EXPECT_EQ(db::outbox::retry_jitter_seconds(c.attempt, static_cast<unsigned __int128>(c.max_jitter)), c.max_jitter);
    // Here the bound alone is checked, not the exact value the large input is reduced to.
    EXPECT_LE(db::outbox::retry_jitter_seconds(c.attempt, all_ones), c.max_jitter);
  }
}

}  // namespace
