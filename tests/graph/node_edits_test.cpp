// Tags, highlights and collapse of a node: the rules, the payload written back, the outbox event,
// and all-or-nothing writes.
#include "graph/node_edits.h"

#include <gtest/gtest.h>

#include "graph_edits_fixture.h"

namespace {

using common::Json;
using std::string;

class NodeEdits : public graph_test::GraphEditsFixture {
 protected:
  void SetUp() override {
    GraphEditsFixture::SetUp();
    // The 89 ms tell the two time formats apart: updatedAt keeps them as .089, padded to three
    // digits, while local_updated_at holds whole seconds and drops them.
    clock->set_unix_millis(kStartSeconds * 1000 + 89);
  }
  Result<string> tags(const std::vector<string>& tags, const string& action, const string& node_id = "n1",
                      const string& workspace = "w1", const string& user = "me") {
    return graph::update_node_tags(*store, workspace, user, node_id, tags, action);
  }
  Result<string> highlight(const string& action, const Json& highlight, const string& node_id = "n1") {
    return graph::update_node_highlight(*store, "w1", "me", node_id, action, highlight.dump());
  }
  // Builds a highlight that add accepts. The quoted text stays the same whatever the range, so
  // start and end need not fit its length.
  static Json mark(const string& id, const string& color = "yellow", int start = 0, int end = 4) {
    return {{"id", id}, {"type", "highlight"}, {"color", color},
            {"range", {{"start", start}, {"end", end}, {"exact", "text"}, {"textHash", "h"}}}};
  }
  static constexpr const char* kNow = "2023-11-14T22:13:20.089Z";
};

// Each row stores the node afresh, makes one edit and checks node, reply and event together.
// Requested tags are trimmed, blanks and repeats are dropped, and the rest is merged with the
// stored tags, but the event carries only the cleaned request: row two stores A, a, b, c and
// queues A, a, b.
TEST_F(NodeEdits, TagsAreTrimmedDeduplicatedAndSortedInByteOrder) {
  struct Case {
    Json stored;  // "tags" before, or null for none
    std::vector<string> requested;
    string action;
    // Stored values get lighter cleaning than requested ones. In ["x",3,"x"] the 3 is dropped but
    // both "x" stay, so adding "y" gives x, x, y, while removing "x" takes out both. A stored
    // value that is no list counts as empty.
    Json expected;
    string event;  // the event payload
  } cases[] = {
      {nullptr, {" Foo ", "Foo", ""}, "add", {"Foo"}, R"({"action":"add","tags":["Foo"]})"},
      {{"c"}, {"b", "A", "a"}, "add", {"A", "a", "b", "c"}, R"({"action":"add","tags":["A","a","b"]})"},
      {{"b", "a"}, {"a"}, "add", {"a", "b"}, R"({"action":"add","tags":["a"]})"},
      {{"a"}, {"z"}, "remove", {"a"}, R"({"action":"remove","tags":["z"]})"},
      {{"x", 3, "x"}, {"y"}, "add", {"x", "x", "y"}, R"({"action":"add","tags":["y"]})"},
      {{"x", 3, "x"}, {"x"}, "remove", Json::array(), R"({"action":"remove","tags":["x"]})"},
      {"not a list", {"t"}, "add", {"t"}, R"({"action":"add","tags":["t"]})"},
  };
  for (const auto& c : cases) {
    Json body = {{"role", "user"}, {"content", "hi"}, {"zeta", 1}};
    if (!c.stored.is_null()) body["tags"] = c.stored;
    node("n1", body);
    auto reply = tags(c.requested, c.action);
    ASSERT_TRUE(reply) << reply.error();
    Json written = payload("n1");
    EXPECT_EQ(written["tags"], c.expected) << c.stored;
    EXPECT_EQ(written["updatedAt"], kNow);
    EXPECT_EQ(*reply, column("n1", "payload_json"));
    // The zeta key sorts after updatedAt, so a writer that put the new key at the end would fail
    // here.
    EXPECT_EQ(*reply, written.dump()) << "compact, keys sorted";
    EXPECT_EQ(event_payload("node.tags." + c.action), c.event);
  }
  EXPECT_EQ(column("n1", "updated_at"), kNow);
  EXPECT_EQ(column("n1", "local_updated_at"), std::to_string(kStartSeconds));
  // Five adds and two removes, counting the removal of "z", which was not there, and the adding of
  // "a", which already was.
  EXPECT_EQ(events("node.tags.add") + events("node.tags.remove"), 7) << "every call queues its own event";
}

TEST_F(NodeEdits, RefusalsComeInOrderAndChangeNothing) {
  node("n1", {{"role", "user"}, {"tags", {"keep"}}});
  node("gone", {{"role", "user"}});
  exec("UPDATE local_nodes SET deleted_at = 'x' WHERE id = 'gone'");
  node("bad", {{"role", "user"}});
  exec("UPDATE local_nodes SET payload_json = '{oops' WHERE id = 'bad'");
  node("list", {{"role", "user"}});
  // This parses but is no object, so its error differs from that of the unreadable '{oops'. A NULL
  // payload is answered as if the node did not exist.
  exec("UPDATE local_nodes SET payload_json = '[1]' WHERE id = 'list'");
  node("empty", {{"role", "user"}});
  exec("UPDATE local_nodes SET payload_json = NULL WHERE id = 'empty'");
  node("n9", {{"role", "user"}}, "w2");
  const string before = column("n1", "payload_json");
  // Building this array makes the calls, top to bottom, before any reply is checked. The first row
  // has two faults, no tags and a miscased action, and the action is the one reported.
  struct Case {
    Result<string> reply;
    string error;
  } cases[] = {
      {tags({}, "Add"), "Tag action must be 'add' or 'remove'."},
      {tags({" ", ""}, "add"), "At least one non-empty tag is required."},
      {tags({"t"}, "add", "missing"), "Local message not found."},
      {tags({"t"}, "add", "gone"), "Local message not found."},
      {tags({"t"}, "add", "n9"), "Local message not found."},
      {tags({"t"}, "add", "empty"), "Local message not found."},
      {tags({"t"}, "add", "list"), "Local message payload must be a JSON object."},
      {tags({"t"}, "add", "n1", "theirs"), "Workspace not found for active account."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.reply) << c.error;
    EXPECT_EQ(c.reply.error(), c.error);
  }
  // Kept out of the table because details follow the prefix, so only the start of the error can be
  // compared.
  auto bad = tags({"t"}, "add", "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid local message payload: ")) << bad.error();
  EXPECT_EQ(column("n1", "payload_json"), before);
  EXPECT_EQ(count("local_sync_events"), 0);
}

// The reader works without a store and stops at the first fault: action, JSON, id, colour, then
// range. A range needs whole numbers with 0 <= start < end, so 5 to 5 fails and 0 to 1 passes,
// even with empty texts. Update ignores the range, and delete needs the id alone.
TEST_F(NodeEdits, HighlightRequestsAreCheckedInOrder) {
  struct Case {
    string action;
    string json;
    const char* error;
  } cases[] = {
      {"Add", "{}", "Highlight action must be 'add', 'update', or 'delete'."},
      {"add", "{nope", "Invalid highlight payload: "},
      {"add", R"(["h1"])", "Highlight id is required."},
      {"delete", R"({"id":"  "})", "Highlight id is required."},
      {"delete", R"({"id":7})", "Highlight id is required."},
      {"update", R"({"id":"h1"})", "Highlight color is required."},
      {"add", R"({"id":"h1","color":"Yellow"})", "Highlight color is invalid."},
      {"add", R"({"id":"h1","color":"rose"})", "Highlight range is required."},
      {"add", R"({"id":"h1","color":"rose","range":{"start":5,"end":5,"exact":"","textHash":""}})",
       "Highlight range is invalid."},
      {"add", R"({"id":"h1","color":"rose","range":{"start":2.5,"end":5,"exact":"","textHash":""}})",
       "Highlight range is invalid."},
      {"add", R"({"id":"h1","color":"rose","range":{"start":-1,"end":5,"exact":"","textHash":""}})",
       "Highlight range is invalid."},
      {"add", R"({"id":"h1","color":"rose","range":{"start":1,"end":5,"exact":"","textHash":3}})",
       "Highlight range is invalid."},
      {"add", R"({"id":"h1","color":"blue","range":{"start":0,"end":1,"exact":"","textHash":""}})", nullptr},
      {"update", R"({"id":"h1","color":"green","range":"ignored"})", nullptr},
      {"delete", R"({"id":"h1"})", nullptr},
  };
  for (const auto& c : cases) {
    auto request = graph::read_highlight_request(c.action, c.json);
    if (!c.error) {
      EXPECT_TRUE(request) << c.json << ": " << request.error();
    } else {
      ASSERT_FALSE(request) << c.json;
      EXPECT_TRUE(request.error().starts_with(c.error)) << c.json << ": " << request.error();
    }
  }
}

TEST_F(NodeEdits, HighlightsAreAddedReplacedUpdatedAndDeletedByTrimmedId) {
  const Json note = {{"id", "h1"}, {"type", "note"}, {"text", "not a highlight"}};
  node("n1", {{"role", "user"}, {"annotations", Json::array({note})}});

  // The id is stored with its spaces, as sent. Trimming serves the comparison only, which is how
  // the later "h1" finds this entry.
  ASSERT_TRUE(highlight("add", mark(" h1 ")));
  ASSERT_TRUE(highlight("add", mark("h2", "blue")));
  EXPECT_EQ(payload("n1")["annotations"], Json::array({note, mark(" h1 "), mark("h2", "blue")}))
      << "a note with the same id is not a highlight";
  EXPECT_EQ(event_payload("node.highlight.add"), mark("h2", "blue").dump()) << "the text as received";

  // The whole entry is swapped, id and range included, so the spaces around the old id go too.
  ASSERT_TRUE(highlight("add", mark("h1", "green", 1, 2)));
  EXPECT_EQ(payload("n1")["annotations"], Json::array({note, mark("h1", "green", 1, 2), mark("h2", "blue")}))
      << "a known id is replaced in place";

  // The request says 7 to 9, but the stored range 1 to 2 must stay. An update stamps updatedAt
  // into the highlight, which an add does not.
  Json update = mark("h1", "rose", 7, 9);
  ASSERT_TRUE(highlight("update", update));
  Json updated = mark("h1", "rose", 1, 2);
  updated["updatedAt"] = kNow;
  EXPECT_EQ(payload("n1")["annotations"][1], updated) << "only the colour and the time change";

  ASSERT_TRUE(highlight("delete", {{"id", "h1"}}));
  EXPECT_EQ(payload("n1")["annotations"], Json::array({note, mark("h2", "blue")}));
  EXPECT_EQ(event_payload("node.highlight.delete"), R"({"id":"h1"})");

  // The note with id h1 is still in the list, so these calls also show that it is not taken for a
  // highlight.
  for (const char* action : {"update", "delete"}) {
    auto missing = highlight(action, mark("h1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Highlight not found.");
  }
  EXPECT_EQ(events("node.highlight.add"), 3);
  EXPECT_EQ(events("node.highlight.update"), 1);
  EXPECT_EQ(events("node.highlight.delete"), 1);
}

TEST_F(NodeEdits, CollapseAddsOrReplacesTheFlagEvenWhenUnchanged) {
  // Raw SQL gives the stored text odd spacing and unsorted keys, and the reply must come back
  // compact and sorted, the nested object too.
  exec("INSERT INTO local_nodes (id, workspace_id, role, payload_json, created_at, updated_at, local_updated_at) "
       "VALUES ('n1', 'w2', 'user', '{ \"z\": 1,  \"a\": {\"y\":2,\"b\":1} }', 'c', 'u', 1)");
  // The second false changes no flag but still has to succeed and return the full payload.
  for (bool collapsed : {false, false, true}) {
    auto reply = graph::set_node_collapsed(*store, "w2", "me", "n1", collapsed);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, string(R"({"a":{"b":1,"y":2},"collapsed":)") + (collapsed ? "true" : "false") +
                          R"(,"updatedAt":")" + kNow + R"(","z":1})");
  }
  EXPECT_EQ(count("local_sync_events"), 0) << "a workspace without backup queues nothing";
}

TEST_F(NodeEdits, EachEditCommitsWithItsEventOrNotAtAll) {
  node("n1", {{"role", "user"}, {"tags", {"a"}}});
  ASSERT_TRUE(graph::set_node_collapsed(*store, "w1", "me", "n1", true));
  EXPECT_EQ(event_payload("node.collapsed.set"), R"({"collapsed":true})");
  const string before = column("n1", "payload_json");
  const string stamped = column("n1", "local_updated_at");
  // Moves time on, so a write that slipped through would show as a local_updated_at of 1700000005
  // instead of 1700000000.
  clock->advance_millis(5000);
  // From here queuing an event fails with "boom". That error must reach the caller and take the
  // node's change back with it.
  fail_outbox();
  const Result<string> replies[] = {
      tags({"b"}, "add"),
      highlight("add", mark("h1")),
      graph::set_node_collapsed(*store, "w1", "me", "n1", false),
  };
  for (const auto& reply : replies) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "boom");
  }
  EXPECT_EQ(column("n1", "payload_json"), before);
  EXPECT_EQ(column("n1", "local_updated_at"), stamped);
  // The one event is from the successful collapse at the start.
  EXPECT_EQ(count("local_sync_events"), 1);
}

}  // namespace
