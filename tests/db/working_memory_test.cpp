/*
 * Drives the working-memory store functions against a fixture database and pins down what they
 * accept, refuse, replace and list. The tests write through put(), whose defaults describe a valid
 * entry of the live node "owner" in workspace "ws", so a case spells out just what it varies.
 * Results come back through the store's own read functions, while entries() looks at the table
 * directly to show that a refused write left no row. Error texts are compared literally, so
 * changing a message in the store means changing it here too.
 */
#include "db/working_memory/working_memory.h"
#include "settings_store_fixture.h"

namespace {

const std::string kBadName =
    "Working-memory names must be 1-64 characters using letters, numbers, '.', '-', or '_' only.";
const std::string kBadKind = "Working-memory kind must be value or node_set.";
const std::string kTooBig = "Working-memory value exceeds the 524288 byte limit.";
// A prefix, unlike the three texts above: the parser's own detail follows the colon, and the table
// test recognises such a case by the trailing ": ".
const std::string kBadJson = "Working-memory value must be valid JSON: ";

class WorkingMemory : public settings_test::StoreFixture {
 public:
  // A put needs a live owner node, so one is added once the base set-up is done; without it the
  // default puts would fail with "Unknown local node owner."
  void SetUp() override {
    StoreFixture::SetUp();
    add_node("owner", "ws");
  }
  Status put(std::string_view name, std::string_view value = "1", std::string_view kind = "value",
             std::string_view owner = "owner", std::string_view workspace = "ws") {
    // The store takes owner and workspace first and kind before value, whereas put() orders its
    // parameters by how often tests vary them. All are strings, so a swapped pair would still
    // compile.
    return write(db::working_memory::put_orchestration_memory, owner, workspace, name, kind, value);
  }
  // Counts rows of all owners together, so a test with a second owner must allow for that.
  int64_t entries() { return integer("SELECT COUNT(*) FROM orchestration_memory"); }
};

// A JSON string literal whose text is exactly `bytes` long.
std::string json_string_of_size(size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; }

// Rows with two faults fix the order of the checks: a bad name wins over a bad kind, and an
// oversized value of open braces is reported for its size, not its syntax. The size limit is
// inclusive: json_string_of_size(524288) is 524286 letters plus two quotes and passes, one byte
// more does not.
TEST_F(WorkingMemory, PutValidatesNameKindSizeAndJsonInThatOrder) {
  const struct {
    std::string name, kind, value;
    std::optional<std::string> error;  // nullopt: accepted; a text ending in ": " is a prefix
  } cases[] = {
      {"", "value", "1", kBadName},
      {std::string(65, 'a'), "value", "1", kBadName},
      {"a/b", "value", "1", kBadName},
      {"a b", "value", "1", kBadName},
      {"caf\xc3\xa9", "value", "1", kBadName},
      {std::string(64, 'Z'), "value", "1", std::nullopt},
      {"Az09.-_", "node_set", "[]", std::nullopt},
      {"k", "Value", "1", kBadKind},
      {"k", "node-set", "1", kBadKind},
      {"bad name", "Value", "not json", kBadName},  // the name is checked first
      {"k", "value", json_string_of_size(524288), std::nullopt},
      {"k", "value", json_string_of_size(524289), kTooBig},
      {"k", "value", std::string(524289, '{'), kTooBig},  // size is checked before JSON
      // Nesting past the JSON depth limit is refused (no value from outside can exhaust the stack).
      {"deep", "value", std::string(262144, '[') + std::string(262144, ']'), kBadJson},
      {"k", "value", "", kBadJson},
      {"k", "value", "1 2", kBadJson},
      {"k", "value", "{\"a\":", kBadJson},
      {"k", "value", " {} ", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names and values are cut for the trace, since some values are half a megabyte long.
    SCOPED_TRACE(c.name.substr(0, 70) + " / " + c.kind + " / " + c.value.substr(0, 20));
    auto r = put(c.name, c.value, c.kind);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      auto stored = read(db::working_memory::get_orchestration_memory, "owner", c.name);
      // Two layers are checked: the read succeeded, and it found a row.
      ASSERT_TRUE(stored && *stored);
      // The value is validated but not reformatted, so " {} " keeps its outer spaces.
      EXPECT_EQ((*stored)->value_json, c.value) << "stored byte for byte";
    } else if (c.error->ends_with(": ")) {
      ASSERT_FALSE(r);
      // The length comparison demands some parser detail after the prefix, without tying the test
      // to its wording.
      EXPECT_TRUE(r.error().starts_with(*c.error) && r.error().size() > c.error->size()) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

TEST_F(WorkingMemory, OwnerMustBeALiveNodeOfTheWorkspace) {
  add_node("gone", "ws");
  exec_script("UPDATE local_nodes SET deleted_at = 'x' WHERE id = 'gone'");
  // A soft-deleted node and one that never existed give the same error.
  EXPECT_EQ(put("k", "1", "value", "gone").error(), "Unknown local node gone.");
  EXPECT_EQ(put("k", "1", "value", "nobody").error(), "Unknown local node nobody.");
  EXPECT_EQ(put("k", "1", "value", "owner", "other-ws").error(),
            "Working-memory owner does not belong to this workspace.");
  EXPECT_EQ(entries(), 0);
}

TEST_F(WorkingMemory, AnOwnerHoldsAtMost128NamesAndReplacingDoesNotCount) {
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(put("n" + std::to_string(i)));
  // Names n0 to n127 fill the quota, so n128 is the 129th entry and the first one refused.
  auto refused = put("n128");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Working memory is limited to 128 named entries per agent run.");
  EXPECT_EQ(entries(), 128);
  // n5 already exists, so this write passes although the owner is at the limit.
  EXPECT_TRUE(put("n5", "\"replaced\"", "node_set"));
  add_node("owner2", "ws");
  EXPECT_TRUE(put("n128", "1", "value", "owner2")) << "the limit is per owner";
}

TEST_F(WorkingMemory, ReplacingKeepsWorkspaceAndCreatedAt) {
  clock->set_unix_millis(1738314902437);  // 2025-01-31T09:15:02.437Z
  ASSERT_TRUE(put("k", "1", "value"));
  // The owner moves workspace; the entry keeps the workspace of its first write.
  exec_script("UPDATE local_nodes SET workspace_id = 'ws2' WHERE id = 'owner'");
  clock->set_unix_millis(1738314962000);
  // The call has to name ws2, because the owner is checked against the node's present workspace;
  // the stored row still says ws.
  ASSERT_TRUE(put("k", "[\"n1\"]", "node_set", "owner", "ws2"));
  auto row = read(db::working_memory::get_orchestration_memory, "owner", "k");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->workspace_id, "ws");
  EXPECT_EQ((*row)->kind, "node_set");
  EXPECT_EQ((*row)->value_json, "[\"n1\"]");
  EXPECT_EQ((*row)->created_at, "2025-01-31T09:15:02.437Z");
  // The second clock value is 59563 ms after the first, which turns 09:15:02.437 into
  // 09:16:02.000.
  EXPECT_EQ((*row)->updated_at, "2025-01-31T09:16:02.000Z");
}

TEST_F(WorkingMemory, GetListDeleteAndCascade) {
  for (const char* name : {"aa", "_a", "Aa", "0a", ".a", "-a"}) ASSERT_TRUE(put(name));
  auto listed = read(db::working_memory::list_orchestration_memory, "owner");
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& row : *listed) names.push_back(row.name);
  // Names sort by byte value, not alphabetically: '-' is 0x2D, '.' 0x2E, '0' 0x30, 'A' 0x41, '_'
  // 0x5F and 'a' 0x61.
  EXPECT_EQ(names, (std::vector<std::string>{"-a", ".a", "0a", "Aa", "_a", "aa"}));
  EXPECT_TRUE(read(db::working_memory::list_orchestration_memory, "nobody")->empty());

  // An absent name is a successful read with no value, not an error; deleting one likewise
  // succeeds and returns false.
  EXPECT_EQ(*read(db::working_memory::get_orchestration_memory, "owner", "absent"), std::nullopt);
  EXPECT_FALSE(*write(db::working_memory::delete_orchestration_memory, "owner", "absent"));
  EXPECT_TRUE(*write(db::working_memory::delete_orchestration_memory, "owner", "aa"));
  EXPECT_EQ(*read(db::working_memory::get_orchestration_memory, "owner", "aa"), std::nullopt);

  // A soft-deleted owner keeps its entries; removing the node row removes them.
  exec_script("UPDATE local_nodes SET deleted_at = 'x'");
  // Six names were put and "aa" was deleted, which leaves five.
  EXPECT_EQ(read(db::working_memory::list_orchestration_memory, "owner")->size(), 5u);
  exec_script("DELETE FROM local_nodes WHERE id = 'owner'");
  EXPECT_EQ(entries(), 0);
}

}  // namespace
