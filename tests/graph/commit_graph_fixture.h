// The commit-graph tests' fixture: a real store, a real repository, and the helpers that import into
// it, build long histories with one `git fast-import` run, and show the three tables as text.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "graph/commit_import.h"
#include "support/git_repo.h"
#include "support/store_fixture.h"

namespace commit_graph_test {

inline db::LocalCommitImport rec(std::string sha, std::vector<std::string> parents = {}) {
  db::LocalCommitImport record;
  record.sha = std::move(sha);
  record.parents = std::move(parents);
  return record;
}

// A chain of n empty commits on branch `name`, made in one fast-import run; ids oldest first.
inline std::vector<std::string> make_chain(test_support::GitRepo& repo, int n, const std::string& name = "chain") {
  std::string stream;
  for (int i = 0; i < n; ++i) {
    const std::string message = "c" + std::to_string(i) + "\n";
    const std::string when = std::to_string(1'700'000'000 + i) + " +0000\n";
    stream += "commit refs/heads/" + name + "\nmark :" + std::to_string(i + 1) + "\n";
    stream += "author A <a@example.com> " + when + "committer A <a@example.com> " + when;
    stream += "data " + std::to_string(message.size()) + "\n" + message;
    if (i > 0) stream += "from :" + std::to_string(i) + "\n";
    stream += "\n";
  }
  auto imported = test_support::run_command({"git", "fast-import", "--quiet"}, stream, {}, repo.path());
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  std::vector<std::string> ids;
  std::istringstream lines(repo.git({"rev-list", "--reverse", name}));
  for (std::string line; std::getline(lines, line);) ids.push_back(line);
  EXPECT_EQ(ids.size(), static_cast<size_t>(n));
  return ids;
}

class CommitGraphFixture : public test_support::StoreFixture {
 public:
  Result<uint64_t> import(std::vector<db::LocalCommitImport> records, const std::optional<std::string>& repo_path,
                          const graph::CommitImportOptions& options = {}, const std::string& workspace = "w",
                          const std::optional<std::string>& git_ref = std::nullopt) {
    return graph::import_local_commits_with_parent_closure(*store, workspace, std::move(records), git_ref, repo_path,
                                                           options);
  }

  // Every row of the three tables, as another process sees them.
  std::string tables() {
    return query("SELECT workspace_id, sha, source_kind, first_parent_sha FROM local_commits ORDER BY 1, 2") + "--\n" +
           query("SELECT workspace_id, child_sha, parent_sha, parent_index FROM local_commit_parents ORDER BY 1, 2, 4") +
           "--\n" + query("SELECT workspace_id, commit_sha, git_ref, source_kind FROM local_commit_observations "
                          "ORDER BY 1, 2, 3, 4");
  }

  // The workspace's shas in the order they were first written.
  std::string write_order(const std::string& workspace = "w") {
    return query("SELECT group_concat(sha, ' ') FROM (SELECT sha FROM local_commits WHERE workspace_id = '" +
                 workspace + "' ORDER BY rowid)");
  }
};

}  // namespace commit_graph_test
