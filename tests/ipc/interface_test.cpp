// The page's interface as the registry exports it: the signatures of the application's table, the
// record collection, the typed event, and the rules that keep the page and the back end in step
// (one key rule, reads held to the signature, writers held to their descriptions).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/camel_case.h"
#include "common/json_fields.h"
#include "db/store.h"
#include "ipc/command_registry.h"
#include "ipc/interface_export.h"
#include "ipc/mounted_events.h"
#include "compose/command_table.h"
#include "compose/not_built_commands.h"
#include "login/login_profile_model.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using command_registry::Call;
using command_registry::CommandTable;
using command_registry::Interface;
using command_registry::Mode;
using command_registry::Reply;
using command_registry::Signature;
using common::Json;
using common::OrderedJson;
using type_export::Container;
using type_export::Primitive;
using type_export::RecordEntry;
using type_export::TypeCollection;
using type_export::TypeId;
using type_export::TypeNode;

// Built on first use and shared by the tests that need it; being const, it cannot carry one test's
// changes into another.
const CommandTable& application_table() {
  static const CommandTable table = app_setup::build_command_table().value();
  return table;
}

const Interface& application_interface() {
  // The initializer calls application_table(), so the table is complete before the interface and,
  // as statics are destroyed in reverse, outlives it.
  static const Interface interface = command_registry::export_interface(application_table());
  return interface;
}

// Returns a reference into the static interface, so it stays valid after the call.
const command_registry::CommandSignature& signature_of(std::string_view name) {
  for (const auto& command : application_interface().commands)
    if (command.name == name) return command;
  // A misspelt name ends the test with a message that names it, since there is no signature to
  // return.
  throw std::runtime_error("no signature " + std::string(name));
}

// A type as short text: "string", "u16", "T?" (nullable), "[T]" (list), "Result<T>", "Channel<T>",
// record names, "opaque", "unit".
std::string text_of(const TypeCollection& types, TypeId id) {
  // Recursion goes through nullables and containers and stops at a record's name, so a record that
  // holds itself still gives a finite text. For example a result container over a nullable record
  // gives "Result<TelemetrySessionSnapshot?>": the container writes the name and brackets, the
  // nullable adds "?", the record ends it.
  const TypeNode& node = types.node(id);
  switch (node.kind) {
    case TypeNode::Kind::primitive: return std::string(type_export::primitive_name(node.primitive));
    case TypeNode::Kind::nullable: return text_of(types, node.params[0]) + "?";
    case TypeNode::Kind::record: return std::string(types.record(node.record).name);
    case TypeNode::Kind::opaque: return "opaque";
    case TypeNode::Kind::unit: return "unit";
    case TypeNode::Kind::container:
      if (node.container == Container::list) return "[" + text_of(types, node.params[0]) + "]";
      return std::string(type_export::container_name(node.container)) + "<" + text_of(types, node.params[0]) + ">";
  }
  // Each case above returns, so only a kind outside the switch comes here.
  return "?";
}

// An underscore is dropped and the letter after it is raised. That also settles the odd names: in
// "a__b" both underscores go and b is raised once, "_state" starts with a capital, and a trailing
// underscore vanishes with nothing left to raise.
TEST(CamelCase, KeysFollowThePagesOneRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"max_lines_per_log", "maxLinesPerLog"}, {"data_base64", "dataBase64"}, {"on_event", "onEvent"},
      {"after_seq", "afterSeq"},               {"git_ref", "gitRef"},         {"name", "name"},
      {"a__b", "aB"},                          {"_state", "State"},           {"trailing_", "trailing"},
  };
  for (const auto& [declared, key] : cases) {
    EXPECT_EQ(common::camel_case(declared), key) << declared;
    // The record keys are derived at compile time by the same function.
    char buffer[32];
    // The function returns the length it wrote, so the view needs no terminator. Keys are never
    // longer than these names: "max_lines_per_log" has 17 characters and its key 14, well within
    // the buffer.
    EXPECT_EQ(std::string_view(buffer, common::camel_case_into(declared, buffer)), key) << declared;
  }
  // Checked by the compiler, so a change that breaks the compile-time path stops the build before
  // a test runs.
  static_assert(json_fields::kCamelOf<"max_lines_per_log">.view() == "maxLinesPerLog");
}

TEST(Interface, SignaturesFollowTheCommandOrder) {
  const auto& commands = application_interface().commands;
  const auto order = app_setup::command_order();
  // Both sizes are asserted before the loop because it indexes the order by the position in
  // commands. A command added to the application changes this number and, depending on its mode
  // and result, the async count or the list of commands that never fail below.
  ASSERT_EQ(commands.size(), 133u);
  ASSERT_EQ(order.size(), 133u);
  size_t async = 0;
  std::vector<std::string> never_fail, documented;
  const TypeCollection& types = application_interface().types;
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].name, order[i].name) << i;
    EXPECT_EQ(commands[i].is_async, order[i].mode == Mode::async) << commands[i].name;
    // The flag counts as 1 or 0, so this sums the async commands.
    async += commands[i].is_async;
    // A command that can fail has its result wrapped in the result container. One whose result is
    // anything else goes into never_fail, in command order, which is why the expected list is
    // ordered too.
    const TypeNode& result = types.node(commands[i].result);
    if (result.kind != TypeNode::Kind::container || result.container != Container::result)
      never_fail.emplace_back(commands[i].name);
    if (!commands[i].doc.empty()) documented.emplace_back(commands[i].name);
    EXPECT_FALSE(commands[i].deprecation) << commands[i].name;
  }
  EXPECT_EQ(async, 50u);
  EXPECT_EQ(never_fail, (std::vector<std::string>{"greet", "get_cloud_sync_capability", "get_agent_sandbox_root",
                                                  "get_available_editors", "get_mcp_server_url",
                                                  "get_auth_callback_base_url"}));
  // Asserted, because the checks after it look into this command's doc text and mean nothing if it
  // is empty.
  ASSERT_EQ(documented, std::vector<std::string>{"target_branch_checkout_status"});
  const std::string_view doc = signature_of("target_branch_checkout_status").doc;
  EXPECT_EQ(doc.size(), 296u);
  EXPECT_NE(doc.back(), '\n');
  size_t lines = 0;
  // Visits the start of each line. The counter goes up after every pass, including the last one,
  // where find gives npos, so four lines are counted for three newlines.
  for (size_t start = 0; start != std::string_view::npos; ++lines) {
    // Every line keeps its leading space: the doc text is carried over as written and not trimmed.
    EXPECT_EQ(doc[start], ' ');
    start = doc.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  EXPECT_EQ(lines, 4u);
}

TEST(Interface, ArgumentsAreTheDeclaredOnesInOrder) {
  const TypeCollection& types = application_interface().types;
  // The texts hold four things at once: the declared name, the key the page sends, the type and
  // whether the argument may be left out. A change in any of them shows up as a changed string.
  struct Case {
    const char* command;
    std::vector<std::string> arguments;  // "name/key:type", "?" marks an optional argument
    std::string result;
  } cases[] = {
      {"create_terminal_session",
       {"repo_path/repoPath:string", "commit_sha/commitSha:string", "cols/cols:u16", "rows/rows:u16",
        "on_event/onEvent:Channel<TerminalEvent>"},
       "Result<TerminalSessionInfo>"},
      {"get_log_paths", {}, "Result<LogPaths>"},
      {"list_login_profiles", {}, "Result<[LoginProfile]>"},
      {"list_agent_resource_usage", {}, "Result<[AgentResourceUsage]>"},
      {"record_tool_call",
       {"session_id/sessionId:string", "name/name:string", "parameters/parameters:string??",
        "result/result:string??", "error/error:string??", "started_at/startedAt:i64", "completed_at/completedAt:i64"},
       "Result<i64>"},
      {"process_local_sync_events",
       {"auth_token/authToken:string", "current_user_id/currentUserId:string", "cloud_account_id/cloudAccountId:string",
        "workspace_id/workspaceId:string??", "bootstrap_only/bootstrapOnly:bool??", "limit/limit:i64??"},
       "Result<u64>"},
      {"get_diagnostics_logs", {"max_lines_per_log/maxLinesPerLog:u64??"}, "Result<DiagnosticsLogBundle>"},
      {"write_terminal_session", {"session_id/sessionId:string", "data_base64/dataBase64:string"}, "Result<unit>"},
      {"get_session_snapshot", {"session_id/sessionId:string"}, "Result<TelemetrySessionSnapshot?>"},
      {"get_available_editors", {}, "[Editor]"},
      {"get_agent_sandbox_root", {}, "string"},
  };
  for (const auto& c : cases) {
    const auto& signature = signature_of(c.command);
    std::vector<std::string> arguments;
    for (const auto& a : signature.arguments)
      arguments.push_back(std::string(a.name) + "/" + std::string(a.key) + ":" + text_of(types, a.type) +
                          (a.optional ? "?" : ""));
    EXPECT_EQ(arguments, c.arguments) << c.command;
    EXPECT_EQ(text_of(types, signature.result), c.result) << c.command;
  }
}

// The records of the page's interface, by module path: described ones and those not built yet.
const std::map<std::string, std::vector<std::string>> kRecordsByModule = {
    {"logging",
     {"LogPaths", "DiagnosticsLogBundle", "PerfCaptureExportRequest", "PerfCaptureExportSession",
      "PerfCaptureExportResult"}},
    {"db",
     {"LocalIdentity", "AgentRunLedgerRow", "AgentRunJournalEvent", "AgentRunStateResponse", "TelemetryEventRow",
      "TelemetrySessionSnapshot", "LocalWorkspaceRow", "LocalWorkspaceMutationRequest", "ThreadSessionPayload",
      "LocalNodeRow", "LocalDeletedNodeRoot", "ConvertSubgraphToThreadResult", "LocalCommitRow", "LocalCommitParentRow",
      "LocalCommitObservationRow", "LocalCommitImport", "LocalCommitGraphSnapshot", "LocalSyncEventRow",
      "LocalInsightRow", "LocalInsightCandidateRow", "CloudSyncCapability"}},
    {"types",
     {"DiffStats", "DiffResult", "FileDiff", "DiffHunk", "FileStatus", "DiffRelationship", "ResolutionAction",
      "ConflictResolution"}},
    {"git_workspace",
     {"WorktreeInfo", "WorkspaceInfo", "CliToolStatus", "LocalEnvironmentStatus", "GitBlameEntry", "GitBlameResult",
      "GitRefTipInfo", "GitRefSnapshot", "GitLocalRefInfo", "BranchPointerInfo", "GitCommitMetadata",
      "GitCommitRefLabel", "GitMergeResult", "GitMergePreview", "AddableCommitCandidate",
      "TargetBranchCheckoutStatus"}},
    {"worktree_config", {"AgentWorktreeConfig", "AgentWorktreeConfigStatus"}},
    {"runtime_readiness", {"ManagedRuntimeDoctorEntry"}},
    {"runtime_model_catalog",
     {"RuntimeModelCatalogRecord", "RuntimeModelCatalogCache", "RuntimeModelCatalogSnapshot",
      "RuntimeModelCatalogRefreshResult", "RuntimeModelCatalogRefreshFailure"}},
    {"login_profiles",
     {"LoginProfile", "UpsertLoginProfileRequest", "LoginImportCandidate", "ImportLoginCandidateRequest",
      "ActiveLoginProfileRun", "CodexLoginStart", "ClaudeOAuthLoginStart", "LoginProfilesChangedEvent"}},
    {"provider_skills", {"ProviderSkill"}},
    {"agent_launch", {"AgentLaunchRequest", "AgentLaunchContext", "AgentLaunchResponse"}},
    {"composer_attachments", {"SavedComposerAttachment"}},
    {"agents", {"StartAgentRunIntent", "StartAgentRunResponse", "AgentRunContext", "AgentResourceUsage"}},
    {"merge_review",
     {"StartMergeReviewRequest", "StartMergeReviewResponse", "MergeReviewFileInput", "MergeReviewIssueInput",
      "MergeReviewIssueOptionInput", "MergeReviewIssueSelectionInput", "SynthesizeMergeResolutionsRequest",
      "SynthesizeMergeResolutionsResponse"}},
    {"terminal", {"TerminalSessionInfo", "TerminalEvent"}},
    {"editors", {"Editor"}},
};

TEST(Interface, TheCollectionHoldsEveryRecordOnceWithItsModule) {
  const TypeCollection& types = application_interface().types;
  EXPECT_TRUE(types.errors().empty());
  // A multiset keeps repeats, so a record entered twice by the collection can be seen by the count
  // further down.
  std::multiset<std::string> entered;  // "module::Name"
  for (const auto& record : types.records())
    entered.insert(std::string(record.module_path) + "::" + std::string(record.name));
  // A record not built yet that no signature reaches (one only held by another such record) is not
  // entered at all; the list of records not built yet covers it.
  for (const auto& record : app_setup::not_built_records())
    entered.insert(std::string(record.module_path) + "::" + std::string(record.name));
  // Also a multiset, so that a name listed twice by mistake in the table above fails the
  // comparison and is not silently merged.
  std::multiset<std::string> expected;
  for (const auto& [module, names] : kRecordsByModule)
    for (const auto& name : names) expected.insert(module + "::" + name);
  // Guards the list itself: dropping a record from both the list and the code would otherwise go
  // unnoticed.
  ASSERT_EQ(expected.size(), 86u);
  // A record that is not built yet but is reached by a signature comes from both loops above, so
  // repeats are removed before the comparison. The set is then turned back into a multiset to
  // match the type of the expected one.
  std::set<std::string> unique(entered.begin(), entered.end());
  EXPECT_EQ(std::multiset<std::string>(unique.begin(), unique.end()), expected);
  // Asked of the list with its repeats, since the set could not show a second entry.
  EXPECT_EQ(entered.count("login_profiles::LoginProfile"), 1u);  // reached by ten commands, entered once

  // The doc comments are those of the types module's eight records.
  std::map<std::string, std::string> docs;
  // Collects every record that has a doc, so the comparison fails both when one of the expected
  // texts changes and when a record outside the list gains one. The leading space is part of each
  // text.
  for (const auto& record : types.records())
    if (!record.doc.empty()) docs.emplace(record.name, record.doc);
  EXPECT_EQ(docs, (std::map<std::string, std::string>{
                      {"DiffStats", " Statistics for a diff operation."},
                      {"DiffResult", " Result of comparing two nodes."},
                      {"FileDiff", " Diff information for a single file."},
                      {"DiffHunk", " A hunk in a unified diff."},
                      {"FileStatus", " Status of a file in a diff."},
                      {"DiffRelationship", " Relationship between two nodes in the tree."},
                      {"ResolutionAction", " How to resolve a conflict."},
                      {"ConflictResolution", " User-provided resolution for a conflict."},
                  }));
}

// A record that holds records of its own kind.
struct TreeNode {
  std::string label;
  // A vector may be declared over a type that is still incomplete, which lets the record hold a
  // list of itself by value.
  std::vector<TreeNode> children;
  std::optional<int64_t> weight;
};
// The tag's template argument brings this namespace into argument-dependent lookup, so the
// overload has to stand beside the type it describes.
constexpr auto describe(json_read::Tag<TreeNode>) {
  using json_fields::field;
  // The order of the fields here is the order of the entry's fields and of the keys in the written
  // JSON; the tests below index the fields by it.
  return json_fields::record<TreeNode>({.name = "TreeNode", .module_path = "tests"}, field<"label">(&TreeNode::label),
                                       field<"children">(&TreeNode::children), field<"weight">(&TreeNode::weight));
}

TEST(TypeCollection, ARecursiveRecordIsEnteredOnce) {
  TypeCollection types;
  const TypeId first = json_fields::describe_type<TreeNode>(types);
  // Describing the list reaches the same record a second time, from outside, while its children
  // field has already reached it from within. Neither may add an entry.
  const TypeId list = json_fields::describe_type<std::vector<TreeNode>>(types);
  ASSERT_EQ(types.records().size(), 1u);
  const RecordEntry& entry = types.records()[0];
  EXPECT_EQ(entry.shape, RecordEntry::Shape::fields);
  ASSERT_EQ(entry.fields.size(), 3u);
  EXPECT_EQ(text_of(types, entry.fields[1].type), "[TreeNode]");
  // Follows the children field to its list, the list to its element and the element to its record,
  // which must be the very entry that was described first.
  EXPECT_EQ(types.node(types.node(entry.fields[1].type).params[0]).record, types.node(first).record);
  EXPECT_EQ(text_of(types, list), "[TreeNode]");
  EXPECT_EQ(text_of(types, entry.fields[2].type), "i64?");
  // Its sample ends: one child, whose own children are empty.
  EXPECT_EQ(common::to_compact(json_fields::write_sample<TreeNode>()),
            R"({"label":"sample","children":[{"label":"sample","children":[],"weight":null}],"weight":1})");
}

// A tagged union of two records, one of which holds a record of its own.
struct Hello {
  std::string name;
};
// Gives the union an alternative with an optional and a list of records, so that nullable fields
// and nested records are both covered inside a union.
struct Goodbye {
  std::optional<uint32_t> code;
  std::vector<TreeNode> trees;
};
using Greeting = std::variant<Hello, Goodbye>;
constexpr auto describe(json_read::Tag<Hello>) {
  return json_fields::record<Hello>({.name = "Hello", .module_path = "tests"}, json_fields::field<"name">(&Hello::name));
}
constexpr auto describe(json_read::Tag<Goodbye>) {
  using json_fields::field;
  // The keys are kept as declared here. Neither name has an underscore, so the camel-case rule
  // would give the same text.
  return json_fields::record<Goodbye>({.name = "Goodbye", .module_path = "tests", .keys = json_fields::Keys::as_declared},
                                      field<"code">(&Goodbye::code), field<"trees">(&Goodbye::trees));
}
constexpr auto describe(json_read::Tag<Greeting>) {
  // The tags pair with the variant's alternatives by position: "hello" goes with Hello and "bye"
  // with Goodbye. Reordering the variant without the tags would write the wrong tag.
  return json_fields::tagged_union<Greeting>({.name = "Greeting", .module_path = "tests"}, "kind", {"hello", "bye"});
}

TEST(TypeCollection, ATaggedUnionHoldsItsAlternativesFieldsAfterTheTag) {
  TypeCollection types;
  // Described through a list, so the union is entered because something reaches it and not because
  // it was asked for by itself.
  const TypeId list = json_fields::describe_type<std::vector<Greeting>>(types);
  EXPECT_EQ(text_of(types, list), "[Greeting]");
  // The union and the record its fields reach; the alternatives are not records of their own.
  ASSERT_EQ(types.records().size(), 2u);
  // The union comes first and the record found while describing its fields second, so the
  // positions 0 and 1 are part of what is checked.
  const RecordEntry& entry = types.records()[0];
  EXPECT_EQ(entry.name, "Greeting");
  EXPECT_EQ(entry.shape, RecordEntry::Shape::one_of);
  EXPECT_EQ(entry.tag_key, "kind");
  ASSERT_EQ(entry.alternatives.size(), 2u);
  EXPECT_EQ(entry.alternatives[0].tag, "hello");
  ASSERT_EQ(entry.alternatives[0].fields.size(), 1u);
  EXPECT_EQ(entry.alternatives[0].fields[0].key, "name");
  EXPECT_EQ(entry.alternatives[1].tag, "bye");
  ASSERT_EQ(entry.alternatives[1].fields.size(), 2u);
  EXPECT_EQ(text_of(types, entry.alternatives[1].fields[0].type), "u32?");
  EXPECT_EQ(text_of(types, entry.alternatives[1].fields[1].type), "[TreeNode]");
  EXPECT_EQ(types.records()[1].name, "TreeNode");

  // Written with the tag first, then the alternative's own fields in order (absent values null).
  EXPECT_EQ(common::to_compact(json_fields::write_value(Greeting(Hello{"ada"}))), R"({"kind":"hello","name":"ada"})");
  // The empty optional is written as null and the empty list as [], so both keys are present and a
  // reader need not handle a missing one.
  EXPECT_EQ(common::to_compact(json_fields::write_value(Greeting(Goodbye{std::nullopt, {}}))),
            R"({"kind":"bye","code":null,"trees":[]})");
  // The sample takes the first alternative, so Goodbye's fields are not part of it.
  EXPECT_EQ(common::to_compact(entry.write_sample()), R"({"kind":"hello","name":"sample"})");
}

TEST(Events, ASecondRegistrationOfANameStopsTheStart) {
  CommandTable table;
  table.register_event<login_profiles::LoginProfilesChangedEvent>("login-profiles:changed");
  EXPECT_TRUE(table.registration_status());
  // Like a bad command name, the repeat is recorded for the status and does not throw. The first
  // registration stays in place, as the size of 1 below shows.
  table.register_event<login_profiles::LoginProfilesChangedEvent>("login-profiles:changed");
  auto status = table.registration_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Another event with name login-profiles:changed is already registered!");
  EXPECT_EQ(table.events().size(), 1u);

  const auto& events = application_interface().events;
  // The application registers this one event; another one changes the count here.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "login-profiles:changed");
  EXPECT_EQ(text_of(application_interface().types, events[0].payload), "LoginProfilesChangedEvent");
}

TEST(Events, MountingPutsEachEventUnderItsPayloadType) {
  test_support::TempDir dir;
  auto app = test_support::make_test_app(dir.path());
  // Asked before mounting to show that the name found afterwards comes from mount_events and not
  // from the new app.
  EXPECT_EQ(command_registry::mounted_event_name<login_profiles::LoginProfilesChangedEvent>(app), std::nullopt);
  command_registry::mount_events(app, application_table().events());
  EXPECT_EQ(command_registry::mounted_event_name<login_profiles::LoginProfilesChangedEvent>(app),
            "login-profiles:changed");
  // The lookup goes by payload type: mounting one event gives no name to a type that is not the
  // payload of an event.
  EXPECT_EQ(command_registry::mounted_event_name<db::LoginProfile>(app), std::nullopt);
}

// Holds a written sample against the description: every described key, in order (a key that may be
// absent may be missing), each value of the described kind.
void expect_agrees(const TypeCollection& types, TypeId type, const OrderedJson& value, const std::string& where) {
  // Goes down the description and the value side by side. A failed ASSERT returns from the current
  // call only, so the caller goes on with the next field or item and one run can report several
  // mismatches. The where text grows on the way down: a record R starts as "R(R)", a field adds
  // ".key" and a list item adds "[]", which tells the failing place in a nested sample.
  const TypeNode& node = types.node(type);
  switch (node.kind) {
    case TypeNode::Kind::primitive:
      switch (node.primitive) {
        case Primitive::string: EXPECT_TRUE(value.is_string()) << where << ": " << value.dump(); return;
        case Primitive::boolean: EXPECT_TRUE(value.is_boolean()) << where << ": " << value.dump(); return;
        case Primitive::f32:
        // Any JSON number will do, as a whole value may be written without a fraction.
        case Primitive::f64: EXPECT_TRUE(value.is_number()) << where << ": " << value.dump(); return;
        // The remaining primitives are the integers. Only the kind is checked, not whether the
        // value fits the described width.
        default: EXPECT_TRUE(value.is_number_integer()) << where << ": " << value.dump(); return;
      }
    case TypeNode::Kind::nullable:
      // Null satisfies every nullable type; any other value is held to the type inside it.
      if (!value.is_null()) expect_agrees(types, node.params[0], value, where);
      return;
    case TypeNode::Kind::opaque: return;
    case TypeNode::Kind::unit: EXPECT_TRUE(value.is_null()) << where; return;
    case TypeNode::Kind::container:
      // A map is written as an object and its values are described by the second parameter, so it
      // has to be taken before the array check below.
      if (node.container == Container::map) {
        ASSERT_TRUE(value.is_object()) << where;
        for (const auto& [key, item] : value.items()) expect_agrees(types, node.params[1], item, where + "." + key);
        return;
      }
      ASSERT_TRUE(value.is_array()) << where << ": " << value.dump();
      for (const auto& item : value) expect_agrees(types, node.params[0], item, where + "[]");
      return;
    case TypeNode::Kind::record: {
      const RecordEntry& record = types.record(node.record);
      const std::string at = where + "(" + std::string(record.name) + ")";
      // A record of this shape is written as a bare string that must be one of its listed names,
      // so there are no members to walk.
      if (record.shape == RecordEntry::Shape::variants) {
        ASSERT_TRUE(value.is_string()) << at;
        EXPECT_NE(std::find(record.variants.begin(), record.variants.end(), value.get<std::string>()),
                  record.variants.end())
            << at << ": " << value.dump();
        return;
      }
      ASSERT_TRUE(value.is_object()) << at << ": " << value.dump();
      auto member = value.items().begin();
      // Points at the list of fields to check, so the one loop below serves plain records and the
      // chosen alternative of a union alike.
      const std::vector<type_export::FieldEntry>* fields = &record.fields;
      // The first member is used up as the tag here. The step past it matters: left in place, the
      // tag would be compared with the alternative's first field and reported as out of order.
      if (record.shape == RecordEntry::Shape::one_of) {
        // The tag comes first and chooses the alternative whose fields follow.
        ASSERT_TRUE(member != value.items().end() && member.key() == record.tag_key) << at << ": " << value.dump();
        auto alternative = std::find_if(record.alternatives.begin(), record.alternatives.end(), [&](const auto& a) {
          return member.value().is_string() && member.value().get<std::string>() == a.tag;
        });
        // Has to stop on an unknown tag, because the next line reads through the iterator.
        ASSERT_NE(alternative, record.alternatives.end()) << at << ": " << value.dump();
        fields = &alternative->fields;
        ++member;
      }
      // The cursor moves only when a key matches. With fields a, b, c where b may be absent, the
      // object {a, c} stands at c when b is tried, stays there, and c then matches. A key out of
      // place holds the cursor still, so the fields after it are reported as well.
      for (const auto& field : *fields) {
        // The end is tested first, since the key of the end position must not be read.
        if (member == value.items().end() || member.key() != field.key) {
          EXPECT_TRUE(field.may_be_absent) << at << ": key " << field.key << " missing or out of order";
          continue;
        }
        expect_agrees(types, field.type, member.value(), at + "." + std::string(field.key));
        ++member;
      }
      // Members left over are keys the description does not know. The message reads member.key()
      // only when the check fails, and then member is not at the end.
      EXPECT_TRUE(member == value.items().end()) << at << ": an undescribed key " << member.key();
      return;
    }
  }
}

TEST(Records, EveryWriterAgreesWithItsDescription) {
  const TypeCollection& types = application_interface().types;
  // Counts the records really compared, so that the test cannot pass by skipping them all.
  size_t held = 0;
  for (uint32_t i = 0; i < types.records().size(); ++i) {
    const RecordEntry& record = types.record(i);
    // Records declared but not built yet have no writer to compare; the rest must have one.
    if (record.shape == RecordEntry::Shape::not_built) continue;
    ASSERT_NE(record.write_sample, nullptr) << record.name;
    // The position in the record list is turned into a type id, because the walk starts from a
    // type and not from a record entry.
    expect_agrees(types, types.record_type(i), record.write_sample(), std::string(record.name));
    ++held;
  }
  EXPECT_GE(held, 82u);
}

TEST(Dispatch, AGlueReadsOnlyWhatItsSignatureDeclares) {
  test_support::TempDir dir;
  auto app = test_support::make_test_app(dir.path());
  CommandTable table;
  // The -1 stands for an absent argument, which lets the test tell it from a value that was sent.
  table.add(Signature("declared", Mode::sync).arg<std::optional<int64_t>>("after_seq").returns<int64_t>(),
            [](Call& call) -> Reply { return OrderedJson(TRY(call.optional_arg<int64_t>("after_seq")).value_or(-1)); });
  // The handler asks by the page's key where the signature declares "repo_path". Handlers have to
  // use the declared name, and the page's key is derived from it, so this read is refused although
  // the call does carry repoPath.
  table.add(Signature("undeclared", Mode::sync).arg<std::string>("repo_path").returns<void>(),
            [](Call& call) -> Reply { return OrderedJson(TRY(call.arg<std::string>("repoPath"))); });
  // Here the name is right and the type is not. The error is about the signature and not about the
  // value sent, which would have suited the declared type.
  table.add(Signature("mistyped", Mode::sync).arg<std::string>("repo_path").returns<void>(),
            [](Call& call) -> Reply { return OrderedJson(TRY(call.arg<int64_t>("repo_path"))); });
  ASSERT_TRUE(table.registration_status());
  auto call = [&](std::string_view name, std::string_view args) {
    return command_registry::invoke_and_wait(table, app, name, command_registry::Payload::parse(args).value());
  };
  EXPECT_EQ(call("declared", R"({"afterSeq":7,"after_seq":9})").value(), 7);  // read under its key only
  EXPECT_EQ(call("declared", "{}").value(), -1);
  EXPECT_EQ(call("undeclared", R"({"repoPath":"x"})").error(),
            "command `undeclared` reads argument `repoPath` that its signature does not declare");
  EXPECT_EQ(call("mistyped", R"({"repoPath":"x"})").error(),
            "command `mistyped` reads argument `repo_path` as another type than its signature declares");

  CommandTable twice;
  // The two declarations differ in type, yet the shared name alone is refused, and that at
  // registration, before any call.
  twice.add(Signature("twice", Mode::sync).arg<std::string>("name").arg<int64_t>("name").returns<void>(),
            [](Call&) -> Reply { return command_registry::reply_null(); });
  EXPECT_EQ(twice.registration_status().error(), "command `twice` declares `name` twice");
}

TEST(Dispatch, ATakenArgumentIsReadAsArgReadsItAndThenReleased) {
  test_support::TempDir dir;
  auto app = test_support::make_test_app(dir.path());
  CommandTable table;
  table.add(Signature("take", Mode::sync).arg<std::vector<int64_t>>("items").returns<int64_t>(),
            [](Call& call) -> Reply {
              auto items = TRY(call.take_arg<std::vector<int64_t>>("items"));
              // Kept as a result and not passed through TRY, because this second read is expected
              // to fail and the handler still has to reply.
              auto again = call.arg<std::vector<int64_t>>("items");
              // Packs both findings into one number: ten times the count of items, plus 1 if the
              // second read succeeded. Three items give 30 when the argument was released and
              // would give 31 if it were still there.
              return OrderedJson(static_cast<int64_t>(items.size()) * 10 + (again ? 1 : 0));
            });
  auto call = [&](std::string_view args) {
    return command_registry::invoke_and_wait(table, app, "take", command_registry::Payload::parse(args).value());
  };
  EXPECT_EQ(call(R"({"items":[1,2,3]})").value(), 30);  // read once, then gone
  EXPECT_EQ(call(R"({})").error(), "invalid args `items` for command `take`: command take missing required key items");
  // Only the start of the text is held, so the wording for the bad element can change without
  // touching this test.
  EXPECT_TRUE(call(R"({"items":[1,"x"]})").error().starts_with("invalid args `items` for command `take`: "));
}

TEST(CommandTable, ACommandBuiltAndStillDeclaredIsRefused) {
  CommandTable table;
  table.add(Signature("greet", Mode::sync).arg<std::string>("name").returns<std::string>(),
            [](Call&) -> Reply { return command_registry::reply_null(); });
  // Declares the same signature as the built command, so the refusal is due to the name being
  // built already and not to a difference between the two.
  table.declare(Signature("greet", Mode::sync).arg<std::string>("name").returns<std::string>());
  EXPECT_EQ(table.registration_status().error(), "command `greet` is built and still declared as not built");
  // The refused declaration leaves no trace: the built command is still found and the list of
  // declared ones stays empty.
  EXPECT_EQ(table.find("greet")->name, "greet");
  EXPECT_TRUE(table.declared().empty());
}

TEST(Replies, ListsAreArraysAndAbsentValuesNull) {
  test_support::TempDir dir;
  auto app = test_support::make_test_app(dir.path());
  auto store = db::Store::open(dir.path() / "data", {}).value();
  // The commands called below come from the application's own table and work on the store, so it
  // has to be managed by the app before the first call.
  app.manage(store);
  auto call = [&](std::string_view name, std::string_view args) {
    return command_registry::invoke_and_wait(application_table(), app, name,
                                             command_registry::Payload::parse(args).value());
  };
  // The store is new and the ids are made up, so nothing is found. A list command then answers
  // with an empty array, never null, while a lookup of one item answers null and not an error.
  EXPECT_EQ(call("list_login_profiles", "{}").value(), OrderedJson::array());
  EXPECT_EQ(call("list_local_nodes", R"({"workspaceId":"none"})").value(), OrderedJson::array());
  EXPECT_EQ(call("get_session_snapshot", R"({"sessionId":"none"})").value(), OrderedJson(nullptr));
}

}  // namespace
