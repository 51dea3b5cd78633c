// The local commit graph's table family: the import record's two JSON forms, the upsert rules of a
// write, the observation rows, and the listing's order and time rendering.
#include <gtest/gtest.h>

#include "db/commits/commits.h"
#include "support/store_fixture.h"

namespace {

using common::Json;
using db::LocalCommitImport;

// A record with its sha and parents; the other fields are set where a test needs them.
LocalCommitImport rec(std::string sha, std::vector<std::string> parents = {}) {
  LocalCommitImport record;
  record.sha = std::move(sha);
  record.parents = std::move(parents);
  return record;
}

// Takes the record by value and returns it, so calls can be nested around rec() and the caller's
// own record keeps its kind.
LocalCommitImport with_kind(LocalCommitImport record, std::string kind) {
  record.source_kind = std::move(kind);
  return record;
}

// Parses the text first and then reads the record from the value, so the errors compared below are
// about the record's shape, not about JSON syntax.
Result<LocalCommitImport> read_record(const char* json) {
  return json_read::read<LocalCommitImport>(Json::parse(json));
}

// Both forms must give the same record; the refusals compare the whole error text, so its wording
// is part of what is kept.
TEST(LocalCommitImportReader, ObjectAndArrayFormsAndTheirErrors) {
  // Keys are matched in camelCase only: author_name is passed over like the unknown key extra, and
  // the author stays "n".
  auto full = read_record(R"({"sha":"a","parents":["p"],"subject":"s","authorName":"n","authorEmail":"e",
    "authoredAt":"t1","committedAt":"t2","sourceKind":"agent","producedByNodeId":"node","filesChangedCount":1,
    "totalAdditions":2,"totalDeletions":3,"author_name":"ignored","extra":[1]})");
  ASSERT_TRUE(full) << full.error();
  LocalCommitImport expected = with_kind(rec("a", {"p"}), "agent");
  expected.subject = "s";
  expected.author_name = "n";
  expected.author_email = "e";
  expected.authored_at = "t1";
  expected.committed_at = "t2";
  expected.produced_by_node_id = "node";
  expected.files_changed_count = 1;
  expected.total_additions = 2;
  expected.total_deletions = 3;
  EXPECT_EQ(*full, expected);
  // The array form has no keys, so position alone decides the field; its order is the one used in
  // the object above.
  auto array = read_record(R"(["a",["p"],"s","n","e","t1","t2","agent","node",1,2,3])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, expected);
  // The sha keeps its surrounding spaces, and a null subject reads the same as an absent one.
  auto minimal = read_record(R"({"sha":" a ","parents":[],"subject":null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, rec(" a "));

  // Only sha and parents are required in the object form, while the array form needs exactly 12
  // elements: 2 and 13 are both refused, each with its own message.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({"parents":[]})", "missing field `sha`"},
      {R"({"sha":"a"})", "missing field `parents`"},
      {R"({"sha":"a","parents":"p"})", "invalid type: string \"p\", expected a sequence"},
      {R"({"sha":"a","parents":[],"totalAdditions":"2"})", "invalid type: string \"2\", expected i64"},
      {R"(["a",[]])", "invalid length 2, expected struct LocalCommitImport with 12 elements"},
      {R"(["a",[],null,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 13, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct LocalCommitImport"},
  };
  for (const auto& [json, error] : refused) {
    auto r = read_record(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), error) << json;
  }
}

// Runs the commit functions against the fixture's store and reads the tables back as text, where
// columns are joined by "|", NULL shows as "-" and each row ends with a newline.
class CommitsFamily : public test_support::StoreFixture {
 public:
  // Writes all records in one store transaction and returns the count reported for it. A failed
  // write is recorded as a test failure and gives 0, so the test goes on.
  uint64_t write(std::vector<LocalCommitImport> records, std::optional<std::string> git_ref = std::nullopt,
                 const std::string& workspace = "w") {
    auto r = store->write(
        [&](db::Tx& tx) { return db::commits::write_local_commits(tx, workspace, records, git_ref); });
    EXPECT_TRUE(r) << r.error();
    return r.value_or(0);
  }
  // An error fails the test but still returns an empty snapshot, so callers can use the result
  // without a check.
  db::LocalCommitGraphSnapshot listing(const std::string& workspace = "w") {
    auto r = read(db::commits::list_local_commit_graph_locked, workspace);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(db::LocalCommitGraphSnapshot{});
  }
  // The sha is pasted into the SQL text, so it must not contain a quote. The column order here is
  // the order of the expected strings in the tests, and the substr checks rely on source_kind
  // coming first.
  std::string commit(const std::string& sha) {
    return query("SELECT source_kind, produced_by_node_id, subject, authored_at, committed_at, first_parent_sha, "
                 "files_changed_count, local_updated_at FROM local_commits WHERE sha = '" + sha + "'");
  }
  std::string links() { return query("SELECT child_sha, parent_sha, parent_index FROM local_commit_parents "
                                     "ORDER BY child_sha, parent_index"); }
};

// The upsert rules of one commit written again and again.
TEST_F(CommitsFamily, UpsertRules) {
  // The local_updated_at column holds whole seconds, so the clock's 5000 ms step below appears as
  // t0 + 5.
  const int64_t t0 = kStartSeconds;
  // The spaces around the kind are there on purpose: the stored kind must be the trimmed "agent".
  LocalCommitImport agent = with_kind(rec("c", {"p0", "p1"}), " agent ");
  agent.subject = "first";
  agent.authored_at = "a1";
  agent.produced_by_node_id = "nodeA";
  agent.files_changed_count = 4;
  EXPECT_EQ(write({rec("p0"), rec("p1"), agent}), 3u);
  // With no committedAt given, the authored date fills both columns, hence a1 twice; the first
  // parent is p0, the head of the list.
  EXPECT_EQ(commit("c"), "agent|nodeA|first|a1|a1|p0|4|" + std::to_string(t0) + "\n");
  EXPECT_EQ(commit("p0"), "external|-|-|-|-|-|-|" + std::to_string(t0) + "\n");  // new, no dates stay NULL
  EXPECT_EQ(links(), "c|p0|0\nc|p1|1\n");

  // Sticky kind, first producer, NULLs keep what is stored, an empty parent list keeps the links.
  clock->advance_millis(5000);
  // This record has no parents, subject or authored date, so whatever the row still shows for
  // those must come from the first write.
  LocalCommitImport again = with_kind(rec("c"), "external");
  again.committed_at = "c2";
  again.produced_by_node_id = "nodeB";
  again.files_changed_count = 9;
  EXPECT_EQ(write({again}), 1u);
  // Fields follow different rules in one write: agent and nodeA resist the new values, first and
  // a1 survive the NULLs, while c2 and 9 replace what was stored.
  EXPECT_EQ(commit("c"), "agent|nodeA|first|a1|c2|p0|9|" + std::to_string(t0 + 5) + "\n");
  EXPECT_EQ(links(), "c|p0|0\nc|p1|1\n");

  // A non-empty list replaces the links and the first parent.
  EXPECT_EQ(write({rec("c", {"p1"})}), 1u);
  // The p0 link is gone and p1 moves from index 1 to 0, so the old links were removed rather than
  // added to.
  EXPECT_EQ(links(), "c|p1|0\n");
  EXPECT_EQ(commit("c").substr(0, 20), "agent|nodeA|first|a1");

  // "external" may become "merge", which then stays; a blank kind is "external".
  write({with_kind(rec("m"), "  ")});
  EXPECT_EQ(commit("m").substr(0, 9), "external|");
  write({with_kind(rec("m"), "merge")});
  // A later "manual" does not replace "merge", just as "external" did not replace "agent" above.
  write({with_kind(rec("m"), "manual")});
  EXPECT_EQ(commit("m").substr(0, 6), "merge|");
}

// A row is identified by commit, ref and kind together, so the four writes leave three rows: the
// third write hits the row of the first.
TEST_F(CommitsFamily, ObservationRows) {
  const int64_t t0 = kStartSeconds;
  const LocalCommitImport agent = with_kind(rec("c"), "agent");
  write({agent});                           // (c, '', agent)
  clock->advance_millis(10'000);
  write({rec("c")}, std::string(""));      // (c, '', external): the commit's kind stays agent
  write({agent}, std::string(""));          // the empty ref is no ref: only last_seen_at moves
  write({agent}, std::string("refs/heads/main"));
  // Only the first row shows two different times: it was first seen at t0 and seen again 10
  // seconds later, and that second write left first_seen_at as it was.
  EXPECT_EQ(query("SELECT commit_sha, git_ref, source_kind, first_seen_at, last_seen_at "
                  "FROM local_commit_observations ORDER BY git_ref, source_kind"),
            "c||agent|" + std::to_string(t0) + "|" + std::to_string(t0 + 10) + "\n" +
                "c||external|" + std::to_string(t0 + 10) + "|" + std::to_string(t0 + 10) + "\n" +
                "c|refs/heads/main|agent|" + std::to_string(t0 + 10) + "|" + std::to_string(t0 + 10) + "\n");
  // The external observation is kept as its own row without lowering the kind of the commit
  // itself.
  EXPECT_EQ(commit("c").substr(0, 6), "agent|");
}

TEST_F(CommitsFamily, ListingOrderTimesAndJson) {
  // Dates compare as text; an undated commit comes first; equal dates fall back to the sha.
  LocalCommitImport late = rec("a", {"z-missing"});
  // Only the authored date is set, so the commit is ordered by the committed date filled in from
  // it, 2024-01-02, and comes last.
  late.authored_at = "2024-01-02";
  LocalCommitImport same1 = rec("c"), same2 = rec("b");
  // Both get the same committed date but opposite authored dates: c has "x" and b has "y". That b
  // still comes before c shows that the authored date takes no part in the order.
  same1.authored_at = "x";
  same1.committed_at = same2.committed_at = "2024-01-01";
  same2.authored_at = "y";
  write({late, same1, same2, rec("d")}, std::string("refs/heads/main"));
  // A commit in another workspace, which must appear in none of the lists for "w".
  write({rec("other-workspace")}, std::nullopt, "w2");
  // Adds a second parent directly, with a name that sorts before z-missing but a higher index, to
  // tell the two orders apart.
  exec("INSERT INTO local_commit_parents VALUES ('w', 'a', 'y-missing', 1, 0, NULL)");
  // An observation at second 0 for a commit that has no row, with the empty ref as it is stored.
  exec("INSERT INTO local_commit_observations VALUES ('w', 'zero', '', 'external', 0, 0, NULL)");

  auto snapshot = listing();
  std::vector<std::string> shas;
  for (const auto& c : snapshot.commits) shas.push_back(c.sha);
  // d has no date, b and c share 2024-01-01 and are ordered by sha, and a has the latest date.
  EXPECT_EQ(shas, (std::vector<std::string>{"d", "b", "c", "a"}));
  ASSERT_EQ(snapshot.commit_parents.size(), 2u);  // links to commits that are not stored are listed
  // Links of one commit follow parent_index, not the parent's name, so z-missing comes before
  // y-missing.
  EXPECT_EQ(snapshot.commit_parents[0], (db::LocalCommitParentRow{"a", "z-missing", 0}));
  EXPECT_EQ(snapshot.commit_parents[1], (db::LocalCommitParentRow{"a", "y-missing", 1}));
  // Four observations come from the commits written under refs/heads/main and one from the direct
  // insert; the one in w2 is left out.
  ASSERT_EQ(snapshot.commit_observations.size(), 5u);
  EXPECT_EQ(snapshot.commit_observations[0].git_ref, "refs/heads/main");
  // The fixture's start second 1700000000 rendered in UTC; times are stored in whole seconds, so
  // the milliseconds are zero.
  EXPECT_EQ(snapshot.commit_observations[0].first_seen_at, "2023-11-14T22:13:20.000Z");
  // The stored empty ref is listed as no ref, and second 0 is rendered as a real time rather than
  // as missing.
  EXPECT_EQ(snapshot.commit_observations[4],
            (db::LocalCommitObservationRow{"zero", std::nullopt, "external", "1970-01-01T00:00:00.000Z",
                                           "1970-01-01T00:00:00.000Z"}));

  // Parsing the text again into Json sorts the keys, so this compares names and values but not the
  // order in which they were written.
  Json json = Json::parse(common::to_compact(to_json(snapshot)));
  EXPECT_EQ(json["commits"][3].dump(),
            R"({"authorEmail":null,"authorName":null,"authoredAt":"2024-01-02","committedAt":"2024-01-02",)"
            R"("filesChangedCount":null,"firstParentSha":"z-missing","producedByNodeId":null,"sha":"a",)"
            R"("sourceKind":"external","subject":null,"totalAdditions":null,"totalDeletions":null})");
  std::vector<std::string> keys;
  // Kept as ordered JSON, so the keys come out as they were written; here the order itself is
  // checked.
  const common::OrderedJson observation = to_json(snapshot.commit_observations[4]);
  for (auto& [key, value] : observation.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"commitSha", "gitRef", "sourceKind", "firstSeenAt", "lastSeenAt"}));
  EXPECT_EQ(common::to_compact(to_json(snapshot.commit_observations[4])),
            R"({"commitSha":"zero","gitRef":null,"sourceKind":"external","firstSeenAt":"1970-01-01T00:00:00.000Z",)"
            R"("lastSeenAt":"1970-01-01T00:00:00.000Z"})");

  auto missing = read(db::commits::list_missing_parent_shas, std::string("w"));
  ASSERT_TRUE(missing) << missing.error();
  // Sorted by sha, unlike the listing's links, which follow the parent index.
  EXPECT_EQ(*missing, (std::vector<std::string>{"y-missing", "z-missing"}));
  // An unknown workspace is not an error; it gives three empty lists.
  auto empty = listing("nobody");
  EXPECT_TRUE(empty.commits.empty() && empty.commit_parents.empty() && empty.commit_observations.empty());
}

}  // namespace
