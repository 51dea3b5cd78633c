// A path from the page reaches the operating system as a C string, which ends at the first NUL:
// every path argument holding one is refused where arguments are read, before any command reads
// or stores anything. Through the dispatcher for each shape of argument, and through the harness
// for the commands that once read or stored the text before the NUL.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "db/workspaces/workspaces.h"
#include "ipc/command_registry.h"
#include "support/git_repo.h"
#include "support/invoke_session.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using command_registry::Call;
using command_registry::CommandTable;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Payload;
using command_registry::Reply;
using command_registry::Signature;
using common::Json;

const std::string kNul("\0", 1);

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
  test_support::TempDir dir;
  app::AppHandle app = test_support::make_test_app(dir.path());
  const CommandTable table = reading_table();
  auto reply = [&](std::string_view command, const Json& args) {
    auto r = command_registry::invoke_and_wait(table, app, command, Payload::from_json(args));
    return r ? r->get<std::string>() : r.error();
  };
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
  for (const auto& c : cases) EXPECT_EQ(reply(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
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

}  // namespace
