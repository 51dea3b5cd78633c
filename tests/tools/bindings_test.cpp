// The bindings generator: the description follows the command order, records are checked by name
// before anything is written, and names and doc texts are escaped for TypeScript.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bindings/description.h"
#include "bindings/interface_check.h"
#include "bindings/typescript.h"
#include "common/json.h"
#include "ipc/interface_export.h"
#include "compose/command_table.h"
#include "compose/not_built_commands.h"

namespace {

using command_registry::CommandTable;
using command_registry::Mode;
using command_registry::Signature;
using command_registry::not_built;

// Builds the application's command table on the first call and returns that same const object
// afterwards, so the tests share one table and cannot change it. Each test exports a table to an
// interface, which is then checked, described as JSON or written as TypeScript.
const CommandTable& application_table() {
  static const CommandTable table = app_setup::build_command_table().value();
  return table;
}

TEST(BindingsDescription, CommandsFollowTheCommandOrder) {
  const auto interface = command_registry::export_interface(application_table());
  ASSERT_TRUE(bindings::check_interface(interface, app_setup::not_built_records()));
  const common::OrderedJson description = bindings::interface_description(interface);
  const auto order = app_setup::command_order();
  // The loop below uses one index for both lists, so a length mismatch has to stop the test here
  // before a shorter description is read past its end.
  ASSERT_EQ(description["commands"].size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(description["commands"][i]["name"], std::string(order[i].name));
    EXPECT_EQ(description["commands"][i]["async"], order[i].mode == Mode::async);
  }
  // The whole array is compared, so an additional event or a changed payload field fails as well.
  EXPECT_EQ(description["events"],
            common::OrderedJson::parse(R"([{"name":"login-profiles:changed","payload":)"
                                       R"({"record":"LoginProfilesChangedEvent","modulePath":"login_profiles"}}])"));
  // Gathering the names in a set leaves their order out of the comparison.
  std::set<std::string> containers;
  for (const auto& c : description["containers"]) containers.insert(c["name"].get<std::string>());
  EXPECT_EQ(containers, (std::set<std::string>{"Channel", "List", "Map", "Result"}));
}

TEST(BindingsTypescript, CommandsInvokeTheirNameWithTheArgumentKeys) {
  const auto interface = command_registry::export_interface(application_table());
  const std::string ts = bindings::typescript_bindings(interface);
  // Each entry is matched as a substring, line breaks and indentation included. A command without
  // arguments calls invoke with the name alone; one with arguments adds an object whose quoted
  // keys equal the parameter names.
  for (const char* expected : {
           "  getLocalIdentity(): Promise<LocalIdentity> {\n    return invoke(\"get_local_identity\");\n",
           "  listLocalWorkspaces(currentUserId: string, activeCloudAccountId: string | null): "
           "Promise<LocalWorkspaceRow[]> {\n    return invoke(\"list_local_workspaces\", { \"currentUserId\": "
           "currentUserId, \"activeCloudAccountId\": activeCloudAccountId });\n",
           "onEvent: Channel<TerminalEvent>): Promise<TerminalSessionInfo>",
           "  loginProfilesChanged: typedEvent<LoginProfilesChangedEvent>(\"login-profiles:changed\"),\n",
           "export type FileStatus = \"added\" | \"modified\" | \"deleted\" | \"renamed\" | \"unchanged\";\n",
           // A tagged union is a union of object types, each with its tag's literal first.
           "export type TerminalEvent =\n  | {\n      type: \"output\";\n      sequence: number;\n"
           "      data_base64: string;\n      byte_length: number;\n    }\n  | {\n      type: \"exit\";\n"
           "      exit_code: number | null;\n",
       })
    EXPECT_NE(ts.find(expected), std::string::npos) << expected;
  // One type per record, however many commands reach it.
  size_t at = 0, count = 0;
  while ((at = ts.find("export type LoginProfile = {", at)) != std::string::npos) ++count, ++at;
  // Advancing `at` after a match keeps find from returning the same position forever. The ` = {`
  // in the pattern keeps LoginProfilesChangedEvent from being counted.
  EXPECT_EQ(count, 1u);
}

TEST(BindingsCheck, ARecordNeitherDescribedNorListedFailsByName) {
  CommandTable table;
  // The table names Widget as a return type without describing it, so the outcome depends only on
  // the list passed to the check.
  table.declare(Signature("open_widget", Mode::sync).returns(not_built("widgets", "Widget")));
  const auto interface = command_registry::export_interface(table);
  auto status = bindings::check_interface(interface, app_setup::not_built_records());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "record `Widget` named by `open_widget` is not registered");

  const app_setup::NotBuiltRecord listed[] = {{"widgets", "Widget"}};
  EXPECT_TRUE(bindings::check_interface(interface, listed));
  const app_setup::NotBuiltRecord elsewhere[] = {{"gadgets", "Widget"}};  // the module path is part of its identity
  EXPECT_FALSE(bindings::check_interface(interface, elsewhere));

  // A record that is described may not stay on the list.
  const auto application = command_registry::export_interface(application_table());
  // The list is copied because the test needs to append an entry to it.
  std::vector<app_setup::NotBuiltRecord> stale(app_setup::not_built_records().begin(), app_setup::not_built_records().end());
  stale.push_back({"db", "LocalIdentity"});
  EXPECT_EQ(bindings::check_interface(application, stale).error(),
            "record `LocalIdentity` is described: remove it from the records not built yet");
}

TEST(BindingsTypescript, NamesAndDocTextsAreEscaped) {
  EXPECT_EQ(bindings::doc_comment("", "  "), "");
  EXPECT_EQ(bindings::doc_comment(" Ends */ early \"quoted\"\n second", "  "),
            "  /**\n   * Ends *\\/ early \"quoted\"\n   * second\n   */\n");
  EXPECT_EQ(bindings::doc_comment("*/*/", ""), "/**\n **\\/*\\/\n */\n");
  // U+2028 is a line separator, so it comes out as a six-character escape, just as the newline
  // becomes `\n`.
  EXPECT_EQ(bindings::string_literal("a\"b\\c\nd\u2028"), R"("a\"b\\c\nd\u2028")");
  // A reserved word gains a trailing underscore, a leading digit gains one in front, other
  // characters are replaced one for one, and an empty name still yields a usable identifier.
  const std::pair<const char*, const char*> identifiers[] = {
      {"repoPath", "repoPath"}, {"default", "default_"}, {"9lives", "_9lives"}, {"a-b:c", "a_b_c"}, {"", "_"}};
  for (const auto& [name, expected] : identifiers) EXPECT_EQ(bindings::identifier(name), expected) << name;
  EXPECT_EQ(bindings::property_name("size_bytes"), "size_bytes");
  // A property name can be quoted, so it keeps its exact spelling where `identifier` would have to
  // alter it.
  EXPECT_EQ(bindings::property_name("a-b"), "\"a-b\"");
  EXPECT_EQ(bindings::property_name("*/"), "\"*/\"");
}

}  // namespace
