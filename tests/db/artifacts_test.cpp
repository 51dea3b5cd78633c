/*
 * Checks upsert_artifact_in_execution_data, which registers an artifact in the "artifacts" list of
 * a JSON execution-data value. The table test feeds registrations one after another into one value
 * and compares the final list, so replacement, order and the primary flag are seen across calls.
 * The second test looks at a single call: its returned list and stored copy, and the keys it must
 * leave alone.
 */
#include "db/payload/artifacts.h"

#include <gtest/gtest.h>

using artifacts::upsert_artifact_in_execution_data;
using common::Json;

namespace {

// Takes the start value by copy, so the case in the table stays as written while the registrations
// build on each other.
Json upsert_all(Json execution_data, const std::vector<Json>& registered) {
  for (const auto& a : registered) upsert_artifact_in_execution_data(execution_data, a);
  return execution_data;
}

}  // namespace

// Clearing writes an explicit false even into an entry that had no flag: with a primary, b plain,
// then c primary, both a and b end with isPrimary false.
TEST(UpsertArtifact, KeepsOneEntryPerIdAndOnePrimary) {
  struct Case {
    const char* name;
    Json execution_data;
    std::vector<Json> registered;
    Json expected_artifacts;
  };
  Case cases[] = {
      {"first is primary, second not",
       Json::object(),
       {{{"id", "a"}}, {{"id", "b"}}},
       {{{"id", "a"}, {"isPrimary", true}}, {{"id", "b"}}}},
      {"explicit primary clears the others and their snake spelling",
       Json::object(),
       {{{"id", "a"}, {"is_primary", true}}, {{"id", "b"}}, {{"id", "c"}, {"isPrimary", true}}},
       {{{"id", "a"}, {"isPrimary", false}}, {{"id", "b"}, {"isPrimary", false}}, {{"id", "c"}, {"isPrimary", true}}}},
      {"stored snake spelling kept until a later primary",
       {{"artifacts", Json::array({{{"id", "a"}, {"is_primary", true}}})}},
       {{{"id", "b"}}},
       {{{"id", "a"}, {"is_primary", true}}, {{"id", "b"}}}},
      {"explicit false stays as given",
       Json::object(),
       {{{"id", "a"}, {"isPrimary", false}}},
       {{{"id", "a"}, {"isPrimary", false}}}},
      {"non-boolean flag on the only entry becomes primary",
       Json::object(),
       {{{"id", "a"}, {"isPrimary", "yes"}}},
       {{{"id", "a"}, {"isPrimary", true}}}},
      {"re-registering replaces and moves to the end",
       Json::object(),
       {{{"id", "a"}, {"title", "old"}}, {{"id", "b"}}, {{"id", "a"}, {"title", "new"}}},
       {{{"id", "b"}}, {{"id", "a"}, {"title", "new"}}}},
      {"the only entry re-registered is primary again",
       Json::object(),
       {{{"id", "a"}}, {{"id", "a"}, {"title", "again"}}},
       {{{"id", "a"}, {"title", "again"}, {"isPrimary", true}}}},
      {"numeric ids accumulate",
       Json::object(),
       {{{"id", 7}}, {{"id", 7}}},
       {{{"id", 7}, {"isPrimary", true}}, {{"id", 7}}}},
      {"execution data that is not an object starts over", nullptr, {{{"id", "a"}}},
       {{{"id", "a"}, {"isPrimary", true}}}},
      {"non-array artifacts start over",
       {{"artifacts", "junk"}, {"meta", {{"k", 1}}}},
       {{{"id", "a"}}},
       {{{"id", "a"}, {"isPrimary", true}}}},
  };
  for (const auto& c : cases) {
    Json data = upsert_all(c.execution_data, c.registered);
    // Compares the whole list, so a wrong order, a leftover is_primary key or an extra flag fails
    // the case too.
    EXPECT_EQ(data["artifacts"], c.expected_artifacts) << c.name;
  }
}

TEST(UpsertArtifact, ReturnsListAndStoredCopyAndKeepsOtherKeys) {
  Json data = {{"meta", {{"k", 1}}}, {"artifacts", Json::array({{{"id", "x"}, {"isPrimary", true}}})}};
  // The new primary y must take the flag from the stored x, which is checked through data below.
  auto result = upsert_artifact_in_execution_data(data, {{"id", "y"}, {"isPrimary", true}});
  EXPECT_EQ(result.stored, (Json{{"id", "y"}, {"isPrimary", true}}));
  EXPECT_EQ(result.artifacts, data["artifacts"]);
  EXPECT_EQ(data["meta"], (Json{{"k", 1}}));
  EXPECT_EQ(data["artifacts"][0]["isPrimary"], false);
}
