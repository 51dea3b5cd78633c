// Prompt templates: id normalisation, record normalisation, the merge of the stored list over the
// built-ins, and the two tools through the real endpoint over a real store.
#include <gtest/gtest.h>

#include "db/settings/settings.h"
#include "graph_fixture.h"
#include "mcp/prompt_templates.h"

namespace {

using common::Json;
using mcp_test::McpGraphFixture;

// The cases fix the rule: leading #, @ and blanks go, letters are lowered, a run of other
// characters becomes one "_", and underscores at either end are cut. A hyphen is kept, so "a -- b"
// gives "@a_--_b". Text with nothing left yields no id, not a bare "@".
TEST(McpTemplatesIds, NormalisesNamesToOneCanonicalId) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"#planner", "@planner"},
      {"@planner", "@planner"},
      {"planner", "@planner"},
      {"Planner", "@planner"},
      {" planner ", "@planner"},
      {"@#@#Code Review!", "@code_review"},
      {"plan ner", "@plan_ner"},
      {"a -- b", "@a_--_b"},
      {"caf\xc3\xa9 au lait", "@caf_au_lait"},  // one "_" for the two bytes of é and the blank after
      {"__x__", "@x"},
      {"x#y@z", "@x_y_z"},
      {"##", std::nullopt},
      {"  ", std::nullopt},
      {"@_!", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(mcp::normalize_template_id(text), id) << text;
}

TEST(McpTemplatesRecords, NormalisesOrDropsRecords) {
  // With no id given, the id is built from the label: "@Code Review!" gives "@code_review", while
  // the label itself swaps its "@" for "#" and keeps its case and punctuation.
  auto normalized = mcp::normalize_prompt_template(
      Json{{"label", "@Code Review!"}, {"kind", "node"}, {"prompt", "  Look closely.\n "}, {"extra", 1}});
  ASSERT_TRUE(normalized);
  // Comparing the whole object also proves that the unknown key "extra" was dropped and no default
  // key was added.
  EXPECT_EQ(*normalized, (Json{{"id", "@code_review"}, {"kind", "node"}, {"label", "#Code Review!"},
                               {"prompt", "Look closely."}}));

  // Passed-through keys keep their values, a present null included; the label falls back to the id.
  normalized = mcp::normalize_prompt_template(Json{{"id", "Team Plan"}, {"kind", "orchestration"}, {"prompt", "p"},
                                                   {"requiresCommit", "yes"}, {"source", nullptr},
                                                   {"updatedAt", 5}, {"defaultModel", Json::array({1})}});
  ASSERT_TRUE(normalized);
  EXPECT_EQ(*normalized, (Json{{"id", "@team_plan"}, {"kind", "orchestration"}, {"label", "#team_plan"},
                               {"prompt", "p"}, {"requiresCommit", "yes"}, {"source", nullptr},
                               {"updatedAt", 5}, {"defaultModel", Json::array({1})}}));
  // A label that is present but blank counts as given: it trims to nothing and leaves "#", not the
  // "#x" that the fallback to the id would give.
  EXPECT_EQ((*mcp::normalize_prompt_template(Json{{"id", "x"}, {"label", "  "}, {"kind", "node"}, {"prompt", "p"}}))["label"],
            "#");
  EXPECT_EQ((*mcp::normalize_prompt_template(Json{{"id", "x"}, {"label", " #Kept As Is "}, {"kind", "node"}, {"prompt", "p"}}))["label"],
            "#Kept As Is");

  // The kind is matched exactly here, with no trimming or lowering, unlike the kind argument of
  // the list tool further down. The record with a blank id shows that a present id rules out the
  // label, even a usable one.
  const std::vector<std::pair<const char*, Json>> dropped = {
      {"not an object", Json::array({1})},
      {"kind with a capital", Json{{"id", "a"}, {"kind", "Node"}, {"prompt", "p"}}},
      {"kind padded", Json{{"id", "a"}, {"kind", " node"}, {"prompt", "p"}}},
      {"blank prompt", Json{{"id", "a"}, {"kind", "node"}, {"prompt", " \n "}}},
      {"prompt not a string", Json{{"id", "a"}, {"kind", "node"}, {"prompt", 1}}},
      {"blank id beats the label", Json{{"id", " "}, {"label", "good"}, {"kind", "node"}, {"prompt", "p"}}},
      {"neither id nor label", Json{{"kind", "node"}, {"prompt", "p"}}},
      {"id without a name", Json{{"id", "#@"}, {"kind", "node"}, {"prompt", "p"}}},
  };
  for (const auto& [name, record] : dropped) EXPECT_FALSE(mcp::normalize_prompt_template(record)) << name;
}

std::vector<std::string> ids(const std::vector<Json>& templates) {
  std::vector<std::string> out;
  for (const auto& t : templates) out.push_back(t["id"]);
  return out;
}

// The order matters: merged lists begin with these eight, so the first added template lands at
// index 8, and the tests below pick built-ins by position.
const std::vector<std::string> kBuiltInIds = {"@planner",  "@synthesizer", "@reviewer",          "@fixer",
                                              "@implementer", "@handoff", "@parallel_planners", "@parallel_implementer"};

TEST(McpTemplatesMerge, StoredTemplatesReplaceByIdAndAppendNewOnes) {
  EXPECT_EQ(ids(mcp::merge_prompt_templates(std::nullopt).value()), kBuiltInIds);
  // Not an array: the built-ins only, no error.
  EXPECT_EQ(ids(mcp::merge_prompt_templates(R"({"id":"x"})").value()), kBuiltInIds);

  // Traced through: "new one" becomes @new_one and is appended at index 8; "#planner" replaces
  // index 0; the record without id or label and the number 7 are skipped without failing the rest;
  // "@New_One" normalises to the same id and overwrites index 8; "#Later" gets its id from its
  // label and goes to index 9.
  auto merged = mcp::merge_prompt_templates(R"([
      {"id": "new one", "kind": "node", "prompt": "first"},
      {"id": "#planner", "kind": "node", "prompt": "my planner", "source": "user"},
      {"kind": "node", "prompt": "no id"},
      7,
      {"id": "@New_One", "kind": "orchestration", "prompt": "second"},
      {"label": "#Later", "kind": "node", "prompt": "l"}])");
  ASSERT_TRUE(merged) << merged.error();
  std::vector<std::string> expected = kBuiltInIds;
  expected.insert(expected.end(), {"@new_one", "@later"});
  EXPECT_EQ(ids(*merged), expected);
  // The whole record is replaced, not merged key by key: requiresCommit, which the built-in
  // planner carries, is gone, and the label is rebuilt from the id.
  EXPECT_EQ((*merged)[0], (Json{{"id", "@planner"}, {"kind", "node"}, {"label", "#planner"}, {"prompt", "my planner"},
                                {"source", "user"}}));
  EXPECT_EQ((*merged)[8]["prompt"], "second");  // the later one, in the earlier one's place
  EXPECT_EQ((*merged)[8]["kind"], "orchestration");

  auto broken = mcp::merge_prompt_templates("[{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse orchestration user templates: ")) << broken.error();
  // Nesting past the reader's limit is a parse failure, not a deep walk.
  auto deep = mcp::merge_prompt_templates(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("Failed to parse orchestration user templates: ")) << deep.error();
}

class McpTemplatesTools : public McpGraphFixture {
 protected:
  void SetUp() override {
    // The tests store templates after this set-up has run, and one stores between two calls, so
    // the tools have to read the list at call time.
    McpGraphFixture::SetUp();
    start_all();
  }
  // Stores the text unparsed, so a test can plant broken JSON. A failed ASSERT returns from this
  // helper alone; the calling test would run on.
  void store_templates(const std::string& text) {
    auto written = store->write([&](db::Tx& tx) {
      return db::settings::local_app_kv_set(tx, db::settings::kOrchestrationUserTemplatesKey, text);
    });
    ASSERT_TRUE(written) << written.error();
  }
  Json list(const Json& arguments = Json::object()) { return call(own_secret(), "list_prompt_templates", arguments); }
  Json get(const Json& arguments) { return call(own_secret(), "get_prompt_template", arguments); }
};

TEST_F(McpTemplatesTools, ListsTheBuiltInsAsSortedTwoSpaceJson) {
  Json response = list();
  ASSERT_EQ(response["result"]["content"].size(), 1u) << response;
  const std::string text = text_of(response);
  // Compares raw text, since parsing would hide the key order and the indent. The doubled
  // backslashes match newlines that stay escaped inside the JSON string.
  EXPECT_TRUE(text.starts_with("{\n  \"count\": 8,\n  \"templates\": [\n    {\n      \"id\": \"@planner\",\n"
                               "      \"kind\": \"node\",\n      \"label\": \"#planner\",\n"
                               "      \"prompt\": \"Understand the current codebase around the request, then write an "
                               "implementation plan.\\n\\nPrefer integrating"))
      << text.substr(0, 400);
  Json listed = Json::parse(text);
  EXPECT_EQ(listed["count"], 8);
  const Json& planner = listed["templates"][0];
  EXPECT_EQ(planner["requiresCommit"], true);
  EXPECT_EQ(planner["source"], "built_in");
  std::vector<std::string> seen;
  for (const auto& t : listed["templates"]) seen.push_back(t["id"]);
  EXPECT_EQ(seen, kBuiltInIds);
  // Which built-ins require a commit.
  for (const auto& t : listed["templates"])
    EXPECT_EQ(t.contains("requiresCommit"), t["id"] == "@planner" || t["id"] == "@synthesizer" ||
                                                t["id"] == "@fixer" || t["id"] == "@implementer")
        << t["id"];
  EXPECT_EQ(listed["templates"][3]["prompt"],
            "Review the reviewer suggestions.\n\nFor each suggestion, implement it if you agree. If you disagree, "
            "explain why.");
  // The sizes count bytes and pin the long prompts of @parallel_implementer and @handoff without
  // quoting them, so a change to their wording needs a new number here.
  EXPECT_EQ(listed["templates"][7]["prompt"].get<std::string>().size(), 409u);
  EXPECT_EQ(listed["templates"][5]["prompt"].get<std::string>().size(), 907u);
}

TEST_F(McpTemplatesTools, FiltersByKind) {
  // One stored orchestration template makes nine in all: six of kind node and three of kind
  // orchestration, two of those built in.
  store_templates(R"([{"id": "crew", "kind": "orchestration", "prompt": "go"}])");
  struct Case {
    Json kind;
    int count;
  };
  // The argument is trimmed and lowered before it is compared. A blank or non-string kind means no
  // filter, hence 9.
  for (const auto& c : std::vector<Case>{{" ORCHESTRATION ", 3}, {"node", 6}, {"", 9}, {"  ", 9}, {5, 9}}) {
    Json listed = Json::parse(text_of(list(Json{{"kind", c.kind}})));
    EXPECT_EQ(listed["count"], c.count) << c.kind;
    EXPECT_EQ(listed["templates"].size(), static_cast<size_t>(c.count)) << c.kind;
  }
  // Other text is refused, not answered with an empty list, so a misspelt kind can't pass for a
  // kind without templates.
  EXPECT_EQ(list(Json{{"kind", "team"}})["error"], error_of(-32602, "kind must be node or orchestration"));
}

TEST_F(McpTemplatesTools, GetsOneTemplateByAnySpellingOfItsId) {
  const std::string planner = text_of(get(Json{{"template_id", "#planner"}}));
  Json fetched = Json::parse(planner);
  EXPECT_EQ(fetched["template"]["id"], "@planner");
  EXPECT_EQ(fetched.size(), 1u);
  for (const char* spelling : {"@planner", "planner", "Planner", " planner "})
    EXPECT_EQ(text_of(get(Json{{"template_id", spelling}})), planner) << spelling;

  EXPECT_EQ(get(Json{{"template_id", "##"}})["error"], error_of(-32602, "template_id is invalid"));
  // This text normalises well, to "@plan_ner", but no template has that id. The message repeats
  // the caller's text, not the normalised id.
  EXPECT_EQ(get(Json{{"template_id", "plan ner"}})["error"], error_of(-32602, "Unknown template plan ner"));
  EXPECT_EQ(get(Json{{"template_id", 5}})["error"], error_of(-32602, "Missing template_id"));
  EXPECT_EQ(get(Json::object())["error"], error_of(-32602, "Missing template_id"));

  // A stored template overrides the built-in of its id and adds its own.
  store_templates(R"([{"id": "@planner", "kind": "node", "prompt": " mine "}, {"label": "Code Review!", "kind": "node", "prompt": "r"}])");
  // The helper stored " mine " with its blanks, so the trimming seen here happens when the list is
  // read.
  EXPECT_EQ(Json::parse(text_of(get(Json{{"template_id", "planner"}})))["template"],
            (Json{{"id", "@planner"}, {"kind", "node"}, {"label", "#planner"}, {"prompt", "mine"}}));
  EXPECT_EQ(Json::parse(text_of(get(Json{{"template_id", "#code review!"}})))["template"]["label"], "#Code Review!");
}

// Both tools need the stored list before they can answer, so bad text blocks the built-ins too:
// even a request for planner fails.
TEST_F(McpTemplatesTools, StoredTextThatIsNotJsonFailsBothTools) {
  store_templates("[not json");
  for (const Json& response : {list(), get(Json{{"template_id", "planner"}})}) {
    EXPECT_EQ(response["error"]["code"], -32001) << response;
    EXPECT_TRUE(response["error"]["message"].get<std::string>().starts_with(
        "Failed to parse orchestration user templates: "))
        << response;
  }
  // An invalid id is refused before the store is read.
  EXPECT_EQ(get(Json{{"template_id", "##"}})["error"], error_of(-32602, "template_id is invalid"));
}

}  // namespace
