// Paths from the page are refused where arguments are read, before any command reads or stores
// anything:
// - A path reaches the operating system as a C string, which ends at the first NUL: every path
//   argument holding one is refused.
// - git reads `-C ""` as "stay where you are" and a relative path against the process's working
//   folder: a repository or worktree path that is empty or relative would act on the application's
//   own working folder, so it is refused, naming the argument; an absolute one reaches the command
//   exactly as given.
// Through the dispatcher for each shape of argument, and through the harness: for the commands that
// once read or stored the text before the NUL, and, started inside a repository with an uncommitted
// file, for every command that acts in a repository the page names.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/quote.h"
#include "common/utf8.h"
#include "compose/command_table.h"
#include "db/workspaces/workspaces.h"
#include "merge_review/records.h"
#include "ipc/command_registry.h"
#include "support/git_repo.h"
#include "support/invoke_session.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using command_registry::Call;
using command_registry::command;
using command_registry::CommandTable;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Payload;
using command_registry::Reply;
using command_registry::Signature;
using common::AbsolutePath;
using common::Json;

const std::string kNul("\0", 1);

// A table of commands that answer a text, on an application of its own.
struct TextCommands {
  explicit TextCommands(CommandTable commands) : table(std::move(commands)) {}
  // The text the command answers, or its error.
  std::string reply(std::string_view command, const Json& args) const {
    auto r = command_registry::invoke_and_wait(table, app, command, Payload::from_json(args));
    return r ? r->get<std::string>() : r.error();
  }

  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path());
  CommandTable table;
};

// Commands that only read their arguments and answer "read".
CommandTable reading_table() {
  CommandTable table;
  table.add(Signature("one_path", Mode::sync).arg<std::string>("repo_path").returns<std::string>(),
            [](Call& call) -> Reply {
              TRY(call.arg<std::string>("repo_path"));
              return OrderedJson("read");
            });
  table.add(Signature("optional_path", Mode::sync).arg<std::optional<std::string>>("file_path").returns<std::string>(),
            [](Call& call) -> Reply {
              TRY(call.optional_arg<std::string>("file_path"));
              return OrderedJson("read");
            });
  table.add("listed_paths", Mode::sync, [](Call& call) -> Reply {
    TRY(call.arg<std::vector<std::string>>("paths"));
    return OrderedJson("read");
  });
  table.add(Signature("record_path", Mode::sync)
                .arg<db::LocalWorkspaceMutationRequest>("request")
                .returns<std::string>(),
            [](Call& call) -> Reply {
              TRY(call.arg<db::LocalWorkspaceMutationRequest>("request"));
              return OrderedJson("read");
            });
  table.add(Signature("plain_text", Mode::sync).arg<std::string>("content").returns<std::string>(),
            [](Call& call) -> Reply {
              TRY(call.arg<std::string>("content"));
              return OrderedJson("read");
            });
  return table;
}

TEST(PathArguments, EveryShapeOfPathArgumentRefusesANulByte) {
  const TextCommands commands(reading_table());
  const std::string bad = "/etc/passwd" + kNul + ".json";
  const Json request = {{"workspaceId", "w"}, {"currentUserId", "u"}, {"localRepoPath", bad}};
  struct Case {
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {"one_path", {{"repoPath", bad}}, "invalid args `repoPath` for command `one_path`: argument contains a NUL byte"},
      {"one_path", {{"repoPath", kNul}},
       "invalid args `repoPath` for command `one_path`: argument contains a NUL byte"},
      {"optional_path", {{"filePath", bad}},
       "invalid args `filePath` for command `optional_path`: argument contains a NUL byte"},
      {"listed_paths", {{"paths", {"/tmp", bad}}},
       "invalid args `paths` for command `listed_paths`: argument contains a NUL byte"},
      {"record_path", {{"request", request}},
       "invalid args `request` for command `record_path`: argument contains a NUL byte"},
      // Texts that are not paths keep what they hold; paths without a NUL pass.
      {"plain_text", {{"content", bad}}, "read"},
      {"one_path", {{"repoPath", "/etc/passwd"}}, "read"},
      {"optional_path", {{"filePath", nullptr}}, "read"},
      {"listed_paths", {{"paths", {"/tmp", "/etc"}}}, "read"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(commands.reply(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

TEST(PathArguments, HarnessReadsAndStoresNothingForAPathWithANul) {
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "repo");
  const auto& home = test_support::use_hermetic_git_env();
  test_support::InvokeSession session(dir / "data",
                                      {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}, {"HOME", home.string()}});

  // Once the text up to the NUL was read: /etc/passwd as the settings file ("Failed to parse …").
  Json answer = session.call_raw("get_agent_worktree_config", {{"repoPath", "/etc/passwd" + kNul}});
  EXPECT_EQ(answer.value("error", ""),
            "invalid args `repoPath` for command `get_agent_worktree_config`: argument contains a NUL byte")
      << answer.dump();

  // Once the repository before the NUL was stored as the workspace's folder.
  answer = session.call_raw("local_first_create_workspace",
                            {{"request",
                              {{"workspaceId", "w1"},
                               {"currentUserId", "me"},
                               {"localRepoPath", repo.path().string() + kNul + "/elsewhere"}}}});
  EXPECT_EQ(answer.value("error", ""),
            "invalid args `request` for command `local_first_create_workspace`: argument contains a NUL byte")
      << answer.dump();
  EXPECT_EQ(session.call("list_local_workspaces", {{"currentUserId", "me"}}), Json::array());

  // A path the system cannot examine is an error, not the defaults, and the error does not carry
  // the whole of a 10 MB path.
  const std::string long_path = "/" + std::string(10 << 20, 'a');
  answer = session.call_raw("get_agent_worktree_config", {{"repoPath", long_path}});
  ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 300);
  const std::string error = answer["error"].get<std::string>();
  EXPECT_LT(error.size(), 1000u);
  EXPECT_TRUE(error.starts_with("Failed to read /aaa")) << error;
  EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
  // Nor do the repository checks of a save or of a new workspace.
  const Json config = session.call("get_agent_worktree_config", {{"repoPath", repo.path().string()}})["config"];
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"save_agent_worktree_config", {{"repoPath", long_path}, {"config", config}}},
           {"local_first_create_workspace",
            {{"request", {{"workspaceId", "w2"}, {"currentUserId", "me"}, {"localRepoPath", long_path}}}}}}) {
    answer = session.call_raw(command, args);
    ASSERT_TRUE(answer.contains("error")) << command;
    const std::string refusal = answer["error"].get<std::string>();
    EXPECT_LT(refusal.size(), 1000u) << command;
    EXPECT_TRUE(refusal.starts_with("Cannot access local repo path /aaa")) << command << ": " << refusal;
  }

  EXPECT_EQ(session.finish(), 0);
}

const std::vector<std::string> kNotAbsolute = {"", ".", "..", "x", "../x", " /x"};

std::string refusal(std::string_view key, std::string_view path) {
  return std::string(key) + " must be an absolute path, got " + common::quote_for_message(path);
}

// Commands that answer the path they were given (or "none").
CommandTable echoing_table() {
  CommandTable table;
  table.add(command("one_repo", Mode::sync).arg<AbsolutePath>("repo_path").returns<std::string>(),
            [](Call&, AbsolutePath repo) -> Reply { return OrderedJson(repo.text()); });
  table.add(command("maybe_repo", Mode::sync).arg<std::optional<AbsolutePath>>("repo_path").returns<std::string>(),
            [](Call&, std::optional<AbsolutePath> repo) -> Reply { return OrderedJson(repo ? repo->text() : "none"); });
  table.add(command("review", Mode::sync).arg<merge_review::StartMergeReviewRequest>("request").returns<std::string>(),
            [](Call&, merge_review::StartMergeReviewRequest request) -> Reply { return OrderedJson(request.repo_path); });
  return table;
}

TEST(RepositoryPathArguments, EveryShapeRefusesAPathThatIsNotAbsoluteAndKeepsOneThatIs) {
  const TextCommands commands(echoing_table());
  auto reply = [&](std::string_view name, const Json& args) { return commands.reply(name, args); };
  auto request = [](const Json& path) {
    return Json{{"request",
                 {{"repoPath", path},
                  {"targetCommit", "HEAD"},
                  {"sourceCommits", {"main"}},
                  {"files", Json::array()},
                  {"agentType", "codex"}}}};
  };
  for (const std::string& path : kNotAbsolute) {
    EXPECT_EQ(reply("one_repo", {{"repoPath", path}}), refusal("repoPath", path));
    EXPECT_EQ(reply("maybe_repo", {{"repoPath", path}}), refusal("repoPath", path));
    EXPECT_EQ(reply("review", request(path)),
              "invalid args `request` for command `review`: " + refusal("repoPath", path));
  }
  // Neither trimmed nor resolved; an absent optional path is no path.
  for (const char* path : {"/", "/a/../b/ ", "//x/./y"}) {
    EXPECT_EQ(reply("one_repo", {{"repoPath", path}}), path);
    EXPECT_EQ(reply("maybe_repo", {{"repoPath", path}}), path);
    EXPECT_EQ(reply("review", request(path)), path);
  }
  EXPECT_EQ(reply("maybe_repo", {{"repoPath", nullptr}}), "none");
  EXPECT_EQ(reply("maybe_repo", Json::object()), "none");
  // A NUL byte is refused first, as in any path; a text that is not a string keeps its reader's text.
  EXPECT_EQ(reply("one_repo", {{"repoPath", std::string("x\0", 2)}}),
            "invalid args `repoPath` for command `one_repo`: argument contains a NUL byte");
  EXPECT_EQ(reply("one_repo", {{"repoPath", 5}}),
            "invalid args `repoPath` for command `one_repo`: invalid type: integer `5`, expected a string");
}

// Where a command refuses a path that is not absolute: as its arguments are read (a record's
// reader inside the record's wrapper text; an optional path the command trims, with blank meaning
// none, after trimming), or in its handler, which may take a blank path for a default of its own
// and trims the path first.
enum class Refused { when_read, when_read_after_trimming, by_handler, by_handler_after_trimming };

// A command that acts in a repository the page names, with otherwise valid arguments. The path goes
// under path_key, inside the record argument record_key when there is one.
struct RepositoryCommand {
  RepositoryCommand(std::string command, Json args, std::string path_key = "repoPath", std::string record_key = {},
                    Refused refused = Refused::when_read)
      : command(std::move(command)), args(std::move(args)), path_key(std::move(path_key)),
        record_key(std::move(record_key)), refused(refused) {}

  std::string command;
  Json args;
  std::string path_key;
  std::string record_key;
  Refused refused;

  // The paths the command refuses as not absolute ("" and " /x" are a blank path and "/x" to a
  // command that trims; " x " is "x").
  std::vector<std::string> not_absolute() const {
    if (refused != Refused::by_handler_after_trimming && refused != Refused::when_read_after_trimming)
      return kNotAbsolute;
    return {".", "..", "x", "../x", " x\t"};
  }

  Json with_path(const std::string& path) const {
    Json out = args;
    (record_key.empty() ? out : out[record_key])[path_key] = path;
    return out;
  }
  std::string refusal_of(const std::string& path) const {
    if (refused == Refused::when_read_after_trimming || refused == Refused::by_handler_after_trimming)
      return refusal(path_key, common::utf8::trim(path));
    if (record_key.empty() || refused != Refused::when_read) return refusal(path_key, path);
    return "invalid args `" + record_key + "` for command `" + command + "`: " + refusal(path_key, path);
  }
};

const std::vector<RepositoryCommand>& repository_commands() {
  const Json config = Json::parse(R"({"dependencyLinkDirs":[],"copyEnvFiles":false,"envFilePatterns":[],
                                     "commitExcludePatterns":[],"blockDependencyMutationCommands":true})");
  static const std::vector<RepositoryCommand> commands = {
      {"attach_workspace", Json::object(), "path"},
      {"init_git_repo", Json::object()},
      {"commit_uncommitted", {{"message", "x"}}},
      {"create_base_branch", Json::object()},
      {"checkout_commit_detached", {{"commitSha", "HEAD"}}},
      {"diff_commits", {{"fromCommit", "HEAD"}, {"toCommit", "HEAD"}, {"includeContent", true}}},
      {"diff_file_between_commits", {{"fromCommit", "HEAD"}, {"toCommit", "HEAD"}, {"filePath", "a.txt"}}},
      {"show_file_at_commit", {{"commit", "HEAD"}, {"filePath", "a.txt"}}},
      {"list_files_at_commit", {{"commit", "HEAD"}}},
      {"list_missing_commits", {{"toCommit", "HEAD"}}},
      {"read_commit_metadata", {{"commitSha", "HEAD"}}},
      {"list_addable_commit_range", {{"baseCommit", "HEAD"}, {"tipCommit", "HEAD"}}},
      {"list_all_commits", Json::object()},
      {"git_compute_blame", {{"commit", "HEAD"}, {"filePath", "a.txt"}}},
      {"create_branch_pointer", {{"pointerName", "p"}, {"commitSha", "HEAD"}}},
      {"delete_branch_pointer", {{"pointerName", "p"}}},
      {"move_branch_pointer", {{"pointerName", "p"}, {"newCommitSha", "HEAD"}}},
      {"update_git_ref", {{"gitRef", "refs/heads/x"}, {"newCommitSha", "HEAD"}}},
      {"list_branch_pointers", Json::object()},
      {"list_local_refs", Json::object()},
      {"snapshot_git_refs", {{"gitRefs", {"refs/heads/main"}}}},
      {"resolve_ref_tip", {{"gitRef", "main"}}},
      {"resolve_current_branch_ref", Json::object()},
      {"list_addable_commit_candidates", {{"baseCommit", "HEAD"}}},
      {"merge_preview", {{"sourceBranches", {"main"}}, {"targetBranch", "main"}}},
      {"git_merge_apply",
       {{"sourceBranches", {"main"}}, {"targetBranch", "main"}, {"nodeId", "n"}, {"commitMessage", "m"}}},
      {"target_branch_checkout_status", {{"targetBranch", "main"}}},
      {"preview_agent_worktree", {{"nodeId", "n"}, {"parentCommit", "HEAD"}}},
      {"get_agent_worktree_config", Json::object()},
      {"save_agent_worktree_config", {{"config", config}}},
      // Trimmed, and blank for no repository (asserted below).
      {"import_local_commits", {{"workspaceId", "w"}, {"commits", Json::array()}}, "repoPath", "",
       Refused::when_read_after_trimming},
      {"repair_local_commit_graph", {{"workspaceId", "w"}}},
      {"create_terminal_session", {{"commitSha", "HEAD"}, {"cols", 80}, {"rows", 24}, {"onEvent", "__CHANNEL__:1"}}},
      {"list_provider_skills", {{"providers", {"codex"}}}, "repoPath", "", Refused::when_read_after_trimming},
      // Records that carry the repository.
      {"start_merge_review",
       {{"request",
         {{"targetCommit", "HEAD"}, {"sourceCommits", {"main"}}, {"files", Json::array()}, {"agentType", "codex"}}}},
       "repoPath",
       "request"},
      {"synthesize_merge_resolutions",
       {{"request",
         {{"targetCommit", "HEAD"},
          {"sourceCommits", {"main"}},
          {"files", Json::array()},
          {"issues", Json::array()},
          {"selections", Json::array()},
          {"agentType", "codex"}}}},
       "repoPath",
       "request"},
      // A blank folder is "required" to these (asserted below).
      {"local_first_create_workspace",
       {{"request", {{"workspaceId", "w1"}, {"currentUserId", "me"}}}},
       "localRepoPath",
       "request",
       Refused::by_handler_after_trimming},
      {"local_first_reconnect_workspace",
       {{"request", {{"workspaceId", "w1"}, {"currentUserId", "me"}}}},
       "localRepoPath",
       "request",
       Refused::by_handler_after_trimming},
      {"start_agent_run",
       {{"intent",
         {{"runId", "r"},
          {"assistantNodeId", "a"},
          {"workspaceId", nullptr},
          {"parentCommit", "HEAD"},
          {"agentType", "codex"},
          {"args", Json::array()},
          {"authToken", "t"},
          {"currentUserId", "me"},
          {"traceId", nullptr},
          {"runContext", {{"runId", "r"}}}}}},
       "repoPath",
       "intent",
       Refused::by_handler},
  };
  return commands;
}

// The table above covers every command that declares a repository argument, and every argument
// named for a repository is declared as one.
TEST(RepositoryPathArguments, EveryRepositoryArgumentOfTheApplicationIsDeclaredAbsolute) {
  const CommandTable table = app_setup::build_command_table().value();
  std::set<std::string> declared, listed;
  for (const auto& c : table.commands()) {
    if (!c.signature) continue;
    for (const auto& argument : c.signature->arguments()) {
      const bool absolute =
          argument.type.tag == command_registry::type_tag<AbsolutePath>() ||
          argument.type.tag == command_registry::type_tag<std::optional<AbsolutePath>>() ||
          argument.type.tag == command_registry::type_tag<std::optional<common::TrimmedAbsolutePath>>();
      if (absolute) declared.insert(c.name);
      if (argument.name.ends_with("repo_path")) {
        EXPECT_TRUE(absolute) << c.name << " declares " << argument.name << " as a plain text";
      }
    }
  }
  for (const auto& c : repository_commands())
    if (c.record_key.empty()) listed.insert(c.command);
  EXPECT_EQ(declared, listed);
}

// Every call is refused, and the repository the harness runs in, its parent folder and the
// relative names are left as they were: no commit of the uncommitted file, no new branch, ref,
// worktree or repository, no settings written.
TEST(RepositoryPathArguments, HarnessActsOnNoRepositoryForAnEmptyOrRelativePath) {
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "work");
  repo.write("a.txt", "one\n");
  repo.commit_all("first");
  repo.write("secret.txt", "do not commit\n");
  const std::vector<std::vector<std::string>> queries = {{"rev-parse", "HEAD"},
                                                         {"status", "--porcelain", "--ignored"},
                                                         {"for-each-ref"},
                                                         {"worktree", "list", "--porcelain"},
                                                         {"stash", "list"},
                                                         {"config", "--local", "--list"}};
  auto state = [&] {
    std::string out;
    for (const auto& args : queries) {
      const auto ran = repo.try_git(args);
      out += ran.out + ran.err + "\n";
    }
    return out;
  };
  const std::string before = state();
  ASSERT_NE(before.find("?? secret.txt"), std::string::npos) << before;

  const auto& home = test_support::use_hermetic_git_env();
  test_support::InvokeSession session(
      dir / "data", {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}, {"HOME", home.string()}}, repo.path());
  for (const auto& c : repository_commands()) {
    for (const std::string& path : c.not_absolute()) {
      const Json answer = session.call_raw(c.command, c.with_path(path));
      EXPECT_EQ(answer.value("error", "<ok>"), c.refusal_of(path)) << c.command << " " << common::debug_quote(path);
    }
  }
  // A blank folder is no folder to the workspace commands; a run's blank repository path stands
  // for its workspace's folder, which an unknown workspace does not have.
  for (const char* command : {"local_first_create_workspace", "local_first_reconnect_workspace"})
    for (const char* blank : {"", "  "})
      EXPECT_EQ(session
                    .call_raw(command, {{"request", {{"workspaceId", "w1"}, {"currentUserId", "me"}, {"localRepoPath", blank}}}})
                    .value("error", "<ok>"),
                "Local repo path is required.")
          << command;
  Json intent = repository_commands().back().with_path("");
  intent["intent"]["workspaceId"] = "w1";
  EXPECT_EQ(session.call_raw("start_agent_run", intent).value("error", "<ok>"), "Workspace not found for active account.");
  EXPECT_EQ(session.finish(), 0);

  EXPECT_EQ(state(), before);
  for (const fs::path& made : {dir / ".git", dir / "x", repo / "x", repo / ".quillbay"})
    EXPECT_FALSE(fs::exists(made)) << made;
}

// The optional paths a command trims, with blank meaning none: a blank one reads no repository (not
// the folder the harness runs in), and one with white space around it the repository it names.
TEST(RepositoryPathArguments, OptionalPathsAreReadTrimmedWithBlankMeaningNone) {
  test_support::TempDir dir;
  test_support::GitRepo repo(dir / "work");
  repo.write(".claude/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: d\n---\n");
  repo.commit_all("first");
  const std::string second = repo.commit_empty("second");
  const std::string third = repo.commit_empty("third");
  const std::string padded = " \t" + repo.path().string() + " \n";

  const auto& home = test_support::use_hermetic_git_env();
  test_support::InvokeSession session(
      dir / "data", {{"QUILLBAY_LOG_DIR", (dir / "logs").string()}, {"HOME", home.string()}}, repo.path());
  auto skills = [&](const Json& repo_path) {
    Json args = {{"providers", {"claude"}}};
    if (!repo_path.is_discarded()) args["repoPath"] = repo_path;
    return session.call("list_provider_skills", args);
  };
  const Json none = skills(Json(Json::value_t::discarded));
  const Json in_repo = skills(repo.path().string());
  ASSERT_EQ(in_repo.size(), none.size() + 1) << in_repo.dump();
  for (const Json& blank : {Json(nullptr), Json(""), Json(" \t ")}) EXPECT_EQ(skills(blank), none) << blank.dump();
  EXPECT_EQ(skills(padded), in_repo);

  // A stored commit whose parent is not yet stored: the parent closure walks git only with a
  // repository, here the padded one.
  auto import = [&](const Json& repo_path) {
    const Json commit = {{"sha", third}, {"parents", {second}}};
    return session.call("import_local_commits",
                        {{"workspaceId", "w"}, {"commits", {commit}}, {"gitRef", nullptr}, {"repoPath", repo_path}});
  };
  EXPECT_EQ(import(""), 1);
  EXPECT_EQ(import("  "), 1);
  EXPECT_EQ(import(padded), 3);

  // A run in a workspace reads its path as the workspace's folder check does: trimmed.
  Json intent = repository_commands().back().with_path(" /x ");
  intent["intent"]["workspaceId"] = "w1";
  EXPECT_EQ(session.call_raw("start_agent_run", intent).value("error", "<ok>"), "Workspace not found for active account.");
  intent["intent"]["repoPath"] = " x ";
  EXPECT_EQ(session.call_raw("start_agent_run", intent).value("error", "<ok>"), refusal("repoPath", "x"));
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
