// The set-up's re-check of the folders that workspaces are bound to, against real repositories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/store.h"
#include "graph/workspace_folders.h"
#include "support/git_repo.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(WorkspaceRecheck, WorkspacesFollowTheirFoldersAcrossStarts) {
  test_support::TempDir tmp;
  test_support::GitRepo repo(tmp / "repo");
  fs::create_directories(tmp / "plain");
  repo.write("a.txt", "a\n");
  repo.commit_all("first");
  const std::string canonical = fs::canonical(tmp / "repo").string();
  const fs::path data = tmp / "data";
  // One start: the store opens, then the set-up's re-check runs.
  auto start = [&] {
    auto store = db::Store::open(data);
    ASSERT_TRUE(store) << store.error();
    auto rechecked = graph::recheck_workspace_repo_paths(**store);
    ASSERT_TRUE(rechecked) << rechecked.error();
  };
  start();
  auto sql = [&](const std::string& text) {
    auto result = test_support::run_command({"sqlite3", "-nullvalue", "-", (data / "telemetry.db").string(), text});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  };
  const std::string read = "SELECT id, local_repo_path, repo_path, folder_path, connection_status FROM local_workspaces "
                           "ORDER BY id";
  sql("INSERT INTO local_workspaces (id, name, local_repo_path, repo_path, folder_path, connection_status, "
      "created_at, updated_at, local_updated_at) VALUES "
      "('blank', 'b', '  ', '" + (tmp / "repo").string() + "/.', NULL, 'connected', '1', '1', 1), "
      "('moved', 'm', '" + canonical + "', '" + canonical + "', '" + canonical + "', 'connected', '1', '1', 1)");
  // Rows of older versions: only repo_path (with a trailing slash), only a plain folder, nothing, and
  // a deleted one, which the re-check leaves alone.
  sql("INSERT INTO local_workspaces (id, name, repo_path, folder_path, created_at, updated_at, deleted_at, "
      "local_updated_at) VALUES "
      "('old-repo', 'r', '" + (tmp / "repo").string() + "/', NULL, '1', '2', NULL, 3), "
      "('old-plain', 'p', NULL, '" + (tmp / "plain").string() + "', '1', '2', NULL, 3), "
      "('old-none', 'n', NULL, NULL, '1', '2', NULL, 3), "
      "('old-deleted', 'd', '" + (tmp / "repo").string() + "/', NULL, '1', '2', '9', 3)");

  // A blank local path is rejected first; the next start finds the folder through repo_path. Times,
  // sync state and dirty flags stay as they were.
  start();
  EXPECT_EQ(sql("SELECT id, local_repo_path, repo_path, folder_path, connection_status, sync_status, updated_at, "
                "local_updated_at, metadata_dirty FROM local_workspaces WHERE id LIKE 'old-%' ORDER BY id"),
            "old-deleted|-|" + (tmp / "repo").string() + "/|-|remote_unconnected|local_only|2|3|0\n"
            "old-none|-|-|-|remote_unconnected|local_only|2|3|0\n"
            "old-plain|-|-|" + (tmp / "plain").string() + "|remote_unconnected|local_only|2|3|0\n"
            "old-repo|" + canonical + "|" + canonical + "|" + canonical + "|connected|local_only|2|3|0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM local_sync_events"), "0\n");
  sql("DELETE FROM local_workspaces WHERE id LIKE 'old-%'");
  EXPECT_EQ(sql(read), "blank|-|" + (tmp / "repo").string() + "/.|-|remote_unconnected\n"
                       "moved|" + canonical + "|" + canonical + "|" + canonical + "|connected\n");

  // A folder that stops being a work tree disconnects; once it is one again, it reconnects.
  fs::rename(tmp / "repo" / ".git", tmp / "repo" / "git-away");
  start();
  EXPECT_EQ(sql(read), "blank|-|" + (tmp / "repo").string() + "/.|-|remote_unconnected\n"
                       "moved|-|" + canonical + "|" + canonical + "|remote_unconnected\n");
  fs::rename(tmp / "repo" / "git-away", tmp / "repo" / ".git");
  start();
  EXPECT_EQ(sql(read), "blank|" + canonical + "|" + canonical + "|" + canonical + "|connected\n"
                       "moved|" + canonical + "|" + canonical + "|" + canonical + "|connected\n");
}

}  // namespace
