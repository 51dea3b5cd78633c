/*
 * Pins down the JSON form of the git records: key names, key order, and which unset fields become
 * null, come out empty or vanish. Most checks fill a record, write it with to_json as compact text
 * and compare that with a literal, whole or in part. Comparing text also catches a changed key
 * order. Conflict resolutions are read from JSON as well, with exact error texts for bad input. A
 * new or renamed field therefore needs matching changes in the expected strings.
 */
#include "git/types.h"

#include <gtest/gtest.h>

// The fixtures name only the fields a case is about; designated initializers leave the others at
// their defaults on purpose, which g++ 12 still reports under -Wextra.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace git_workspace;
using common::Json;

TEST(DiffRecords, WrittenInFieldOrderWithNulls) {
  // Only path and status are set: unset optional fields are written as null and not left out, so
  // the keys are the same as in a full record.
  FileDiff bare{.path = "a.txt", .status = FileStatus::Added};
  EXPECT_EQ(common::to_compact(to_json(bare)),
            R"({"path":"a.txt","status":"added","old_path":null,"additions":0,"deletions":0,"hunks":null,)"
            R"("is_binary":false,"size":null,"truncated":null})");

  // An empty hunk list is written as [] and a false truncated as false, which keeps both apart
  // from a field that was not set and becomes null.
  FileDiff renamed{.path = "new", .status = FileStatus::Renamed, .old_path = "old", .additions = 2,
                   .deletions = 1, .hunks = std::vector<DiffHunk>{}, .truncated = false};
  EXPECT_EQ(common::to_compact(to_json(renamed)),
            R"({"path":"new","status":"renamed","old_path":"old","additions":2,"deletions":1,"hunks":[],)"
            R"("is_binary":false,"size":null,"truncated":false})");

  DiffResult result{.from_node = "a", .to_node = "b"};
  // The numbers are old start, old count, new start and new count; four different values expose
  // two swapped fields.
  renamed.hunks = std::vector<DiffHunk>{{1, 2, 3, 4, " x\n+y\n"}};
  result.files = {bare, renamed};
  result.stats = {1, 1, 0, 2, 1};
  std::string text = common::to_compact(to_json(result));
  EXPECT_TRUE(text.starts_with(R"({"from_node":"a","to_node":"b","common_ancestor":null,"relationship":"unrelated",)"
                               R"("files":[{"path":"a.txt")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("stats":{"files_added":1,"files_modified":1,"files_deleted":0,)"
                             R"("total_additions":2,"total_deletions":1}})"))
      << text;
  // Inside the raw string \n is a backslash and an n, so this checks that line ends in the content
  // are escaped.
  EXPECT_NE(text.find(R"("hunks":[{"old_start":1,"old_lines":2,"new_start":3,"new_lines":4,"content":" x\n+y\n"}])"),
            std::string::npos);
  // The value tree holds the same members as the text.
  EXPECT_EQ(to_json_value(result), Json::parse(text));
  EXPECT_EQ(to_json_value(renamed), Json::parse(common::to_compact(to_json(renamed))));

  // Listed in the order of the enumerators: the casts from 0 to 3 give wrong names if one is moved
  // or inserted between them.
  const char* relationships[] = {"parent-child", "ancestor-descendant", "siblings", "unrelated"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(to_string(static_cast<DiffRelationship>(i)), relationships[i]);
  EXPECT_STREQ(to_string(FileStatus::Unchanged), "unchanged");
}

TEST(ConflictResolutions, WriteLeavesOutAbsentSourceCommit) {
  // An unset content is written as null, but an unset source commit has no key at all; when set,
  // its key is the camel-case sourceCommit.
  ConflictResolution r{.path = "f", .action = ResolutionAction::Manual};
  EXPECT_EQ(common::to_compact(to_json(r)), R"({"path":"f","action":"manual","content":null})");
  r.action = ResolutionAction::Source;
  r.source_commit = "abc";
  r.content = "x";
  EXPECT_EQ(common::to_compact(to_json(r)), R"({"path":"f","action":"source","content":"x","sourceCommit":"abc"})");
}

TEST(ConflictResolutions, ReadTable) {
  struct Case {
    const char* json;
    // No value means that reading must fail with the text in error; V{} is a value, the empty list
    // that [] gives.
    std::optional<std::vector<ConflictResolution>> expected;
    const char* error;
  };
  using V = std::vector<ConflictResolution>;
  // Unknown keys are passed over, which is why source_commit sets nothing while sourceCommit does.
  // Variant names are matched with their case, so Source fails. With both fields missing, path is
  // the one reported, and one bad entry among three fails the whole list, without a partial
  // result.
  const Case cases[] = {
      {R"([{"path":"a","action":"manual"}])", V{{"a", ResolutionAction::Manual, {}, {}}}, nullptr},
      {R"([{"path":"a","action":"manual","content":null}])", V{{"a", ResolutionAction::Manual, {}, {}}}, nullptr},
      {R"([{"path":"a","action":"source","source_commit":"x","extra":1}])", V{{"a", ResolutionAction::Source, {}, {}}},
       nullptr},
      {R"([{"path":"a","action":"target","content":"c","sourceCommit":"s"},{"path":"b","action":"base"}])",
       V{{"a", ResolutionAction::Target, "c", "s"}, {"b", ResolutionAction::Base, {}, {}}}, nullptr},
      {R"([])", V{}, nullptr},
      {R"([{"path":"a","action":"Source"}])", {},
       "unknown variant `Source`, expected one of `source`, `target`, `base`, `manual`"},
      {R"([{}])", {}, "missing field `path`"},
      {R"([{"path":"a","action":"base"},{"path":"b"},{"path":"c","action":"base"}])", {}, "missing field `action`"},
      {R"([{"path":1,"action":"base"}])", {}, "invalid type: integer `1`, expected a string"},
      {R"([{"path":"a","action":"base","content":5}])", {}, "invalid type: integer `5`, expected a string"},
      {R"([{"path":"a","action":true}])", {}, "invalid type: boolean `true`, expected a string"},
      {R"([7])", {}, "invalid type: integer `7`, expected struct ConflictResolution"},
      {R"({"path":"a","action":"base"})", {}, "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_conflict_resolutions(Json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

TEST(WorkspaceRecords, CommitMetadataNullsAndCounts) {
  GitCommitMetadata root{.sha = "s", .subject = "", .author_name = "A"};
  EXPECT_EQ(common::to_compact(to_json(root)),
            R"({"sha":"s","parents":[],"subject":"","author_name":"A","author_email":null,"authored_at":null,)"
            R"("files_changed_count":null,"total_additions":null,"total_deletions":null})");
  root.parents = {"p1", "p2"};
  root.files_changed_count = 3;
  root.total_additions = 12;
  // A count set to zero must come out as 0, unlike the unset counts above, which are null.
  root.total_deletions = 0;
  EXPECT_EQ(common::to_compact(to_json(root)),
            R"({"sha":"s","parents":["p1","p2"],"subject":"","author_name":"A","author_email":null,"authored_at":null,)"
            R"("files_changed_count":3,"total_additions":12,"total_deletions":0})");
  // A copy does not follow the original.
  GitCommitMetadata copy = root;
  // Changed after the copy was made: copy must keep its two parents and its empty subject, so the
  // two records share no data.
  root.parents.clear();
  root.subject = "changed";
  EXPECT_EQ(copy.parents.size(), 2u);
  EXPECT_EQ(copy.subject, "");
}

TEST(WorkspaceRecords, NestedRecordsAndLists) {
  AddableCommitCandidate c{.sha = "s", .ahead_count = 1, .rank_group = 6};
  EXPECT_EQ(common::to_compact(to_json(c)),
            R"({"sha":"s","parents":[],"subject":"","author_name":null,"author_email":null,"authored_at":null,)"
            R"("refs":[],"is_head":false,"is_ref_tip":false,"is_known_graph_commit":false,"ahead_count":1,"rank_group":6})");
  GitRefSnapshot snap{.refs = {{"refs/heads/x", {}, {}}}};
  EXPECT_EQ(common::to_compact(to_json(snap)),
            R"({"head_sha":null,"current_branch_ref":null,"refs":[{"git_ref":"refs/heads/x","commit_sha":null,"error":null}]})");
  EXPECT_EQ(common::to_compact(to_json(GitMergePreview{.base_commit = "b"})),
            R"({"has_conflicts":false,"conflicted_files":[],"auto_mergeable_files":[],"merge_tree_sha":null,"base_commit":"b"})");
  // A missing file can be told within the record itself: file_exists is false, entries is empty
  // and the reason stands in warnings.
  GitBlameResult blame{.node_id = "n", .file_path = "f", .warnings = {"File not found at commit"}};
  EXPECT_EQ(common::to_compact(to_json(blame)),
            R"({"node_id":"n","file_path":"f","total_lines":0,"entries":[],"file_hash":null,"is_binary":false,)"
            R"("file_exists":false,"warnings":["File not found at commit"]})");
  LocalEnvironmentStatus env;
  // The values are installed, version and error. Only this entry is filled, and the check below
  // covers just the start of the text.
  env.git = {true, "git version 2.39.5", {}};
  std::string text = common::to_compact(to_json(env));
  EXPECT_TRUE(text.starts_with(R"({"git":{"installed":true,"version":"git version 2.39.5","error":null},"codex":{)"))
      << text;
  // changed_files is written as given, so it can carry a message where a path would otherwise
  // stand.
  EXPECT_EQ(common::to_compact(to_json(WorkspaceInfo{.repo_path = "/r", .has_uncommitted_changes = true,
                                                     .changed_files = {"Repository has no commits yet."}})),
            R"({"repo_path":"/r","base_commit":null,"needs_git_init":false,"has_uncommitted_changes":true,)"
            R"("changed_files":["Repository has no commits yet."]})");
}

}  // namespace
