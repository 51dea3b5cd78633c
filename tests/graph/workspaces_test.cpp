/*
 * Checks how rows of local_workspaces are created, renamed, reconnected, listed and resolved to a
 * folder, using a real store and two git repositories. Create and reconnect go through the graph
 * functions, which check the folder first, while rename and the reads call db::workspaces. A
 * change shows in the row and, once cloud backup is on, in an outbox event as well. Many rows are
 * inserted by hand to reach states such as another owner, deletion or a lost folder. Expected
 * times and change ids rest on the fixture's clock.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "db/workspaces/workspaces.h"
#include "graph/workspace_folders.h"
#include "support/git_repo.h"
#include "support/store_fixture.h"

namespace {

using common::Json;
using test_support::StoreFixture;
using std::nullopt;
using std::string;
namespace fs = std::filesystem;

class Workspaces : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    repo = std::make_unique<test_support::GitRepo>(dir / "projects" / "alpha");
    other_repo = std::make_unique<test_support::GitRepo>(dir / "projects" / "beta");
    // Bindings are stored in canonical form, so the expected paths must be too. canonical() needs
    // an existing folder, which is why the repositories are made first.
    alpha = fs::canonical(repo->path()).string();
    beta = fs::canonical(other_repo->path()).string();
  }

  // A workspace row written directly (fixture): id, owner (SQL), folder (SQL), connection status.
  void add_workspace(const string& id, const string& user_sql, const string& folder_sql,
                     const string& status = "connected", const string& extra_columns = "",
                     const string& extra_values = "") {
    // Owner and folder are pasted in as SQL, so a caller passes 'me' with its quotes or a bare
    // NULL. One folder value fills all three path columns, the name equals the id, and the extra
    // columns and values each start with their own comma.
    exec_script("INSERT INTO local_workspaces (id, user_id, name, local_repo_path, folder_path, repo_path, "
         "connection_status, created_at, updated_at, local_updated_at" + extra_columns + ") VALUES ('" + id + "', " +
         user_sql + ", '" + id + "', " + folder_sql + ", " + folder_sql + ", " + folder_sql + ", '" + status +
         "', 'c', 'u', 1" + extra_values + ")");
  }

  db::LocalWorkspaceMutationRequest request(const string& id, const string& user, std::optional<string> path) {
    db::LocalWorkspaceMutationRequest r;
    r.workspace_id = id;
    r.current_user_id = user;
    r.local_repo_path = std::move(path);
    return r;
  }

  string column(const string& id, const string& name) {
    return scalar("SELECT " + name + " FROM local_workspaces WHERE id = '" + id + "'");
  }
  string device_id() { return scalar("SELECT value FROM local_app_kv WHERE key = 'device_id'"); }
  // Gives the newest event of the type by updated_at. Two queued at the same clock time would tie,
  // so a test that needs the later one has to advance the clock between them.
  string outbox(const string& event_type, const string& columns = "payload_json") {
    return scalar("SELECT " + columns + " FROM local_sync_events WHERE event_type = '" + event_type +
                  "' ORDER BY updated_at DESC LIMIT 1");
  }

  std::unique_ptr<test_support::GitRepo> repo, other_repo;
  string alpha, beta;
};

// An object may carry unknown keys but needs the camelCase names, so workspace_id counts as
// missing. The array form goes by position and must have all seven values, with null for those
// left out, so ["w","u"] is refused for its length.
TEST(WorkspaceRequest, ReadsObjectsAndSevenValueArrays) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"workspaceId":"w","currentUserId":"u","extra":1})", nullptr},
      {R"(["w","u",null,"/p",null,null,"m"])", nullptr},
      {R"({"currentUserId":"u"})", "missing field `workspaceId`"},
      {R"({"workspace_id":"w","currentUserId":"u"})", "missing field `workspaceId`"},
      {R"({"workspaceId":"w"})", "missing field `currentUserId`"},
      {R"({"workspaceId":5,"currentUserId":"u"})", "invalid type: integer `5`, expected a string"},
      {R"(["w","u"])", "invalid length 2, expected struct LocalWorkspaceMutationRequest with 7 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct LocalWorkspaceMutationRequest"},
      {R"(null)", "invalid type: null, expected struct LocalWorkspaceMutationRequest"},
  };
  for (const auto& c : cases) {
    auto read = json_read::read<db::LocalWorkspaceMutationRequest>(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(read) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // The fourth value is the path and the seventh the mutation id.
  auto array = json_read::read<db::LocalWorkspaceMutationRequest>(Json::parse(R"(["w","u",null,"/p",null,null,"m"])"));
  EXPECT_EQ(array->local_repo_path, "/p");
  EXPECT_EQ(array->mutation_id, "m");
  EXPECT_EQ(array->name, nullopt);
}

TEST_F(Workspaces, CreateBindsTheCanonicalFolderAndRevivesTombstones) {
  fs::create_directory_symlink(repo->path(), dir / "link");
  auto created = graph::local_first_create_workspace(*store, request("w1", "me", (dir / "link").string()));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->name, "alpha");  // the link's target names it
  EXPECT_EQ(created->local_repo_path, alpha);
  EXPECT_EQ(created->folder_path, alpha);
  EXPECT_EQ(created->repo_path, alpha);
  EXPECT_EQ(created->connection_status, "connected");
  EXPECT_EQ(created->sync_status, "local_only");
  EXPECT_TRUE(created->metadata_dirty);
  EXPECT_EQ(created->created_at, "1700000000000");
  // Without a mutation id in the request, the change id is built from the operation, the workspace
  // and the clock's whole seconds, whereas created_at is in milliseconds.
  EXPECT_EQ(column("w1", "last_local_change_id"), "workspace.create:w1:1700000000");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_sync_events"), "0");  // backup is off

  // Backed up, then deleted; a second create revives it under a new name and base.
  exec_script("UPDATE local_workspaces SET cloud_backup_enabled = 1, cloud_account_id = 'acct', deleted_at = 'gone', "
       "repo_fingerprint = 'fp', server_version = 'v7' WHERE id = 'w1'");
  // Sets updated_at apart from created_at, which the revival must keep.
  clock->advance_millis(5000);
  auto revive = request("w1", "me", other_repo->path().string());
  // Unlike a rename, a create neither trims nor refuses a blank name. A name left out, as in the
  // first create, is taken from the folder.
  revive.name = "  ";
  revive.base_commit_sha = "b1";
  // A given mutation id takes the place of the built one at the end of the event's idempotency
  // key.
  revive.mutation_id = "m-1";
  auto revived = graph::local_first_create_workspace(*store, revive);
  ASSERT_TRUE(revived) << revived.error();
  EXPECT_EQ(revived->deleted_at, nullopt);
  EXPECT_EQ(revived->name, "  ");
  EXPECT_EQ(revived->local_repo_path, beta);
  EXPECT_EQ(revived->sync_status, "sync_pending");
  EXPECT_EQ(revived->created_at, "1700000000000");
  EXPECT_EQ(revived->updated_at, "1700000005000");
  EXPECT_EQ(revived->server_version, "v7");
  // Binding a folder clears the fingerprint, while server_version survives the revival.
  EXPECT_EQ(column("w1", "repo_fingerprint"), "NULL");
  EXPECT_EQ(outbox("workspace.create"),
            Json({{"baseCommitSha", "b1"}, {"folderPath", beta}, {"id", "w1"}, {"name", "  "}, {"repoPath", beta}})
                .dump());
  EXPECT_EQ(outbox("workspace.create", "idempotency_key || '|' || cloud_account_id || '|' || user_id"),
            device_id() + ":workspace.create:w1:m-1|acct|me");
}

TEST_F(Workspaces, CreateRefusesBadFoldersAndOtherUsersWorkspaces) {
  EXPECT_EQ(graph::local_first_create_workspace(*store, request("w1", "me", nullopt)).error(), "Local repo path is required.");
  auto missing = graph::local_first_create_workspace(*store, request("w1", "me", (dir / "nowhere").string()));
  EXPECT_TRUE(missing.error().starts_with("Cannot access local repo path ")) << missing.error();
  fs::create_directory(dir / "plain");
  EXPECT_EQ(graph::local_first_create_workspace(*store, request("w1", "me", (dir / "plain").string())).error(),
            "Local repo path is not a git worktree.");
  // None of the three refusals above may have made a row for w1.
  EXPECT_EQ(column("w1", "id"), "<none>");

  add_workspace("theirs", "'you'", "NULL", "remote_unconnected");
  exec_script("UPDATE local_workspaces SET deleted_at = 'gone' WHERE id = 'theirs'");
  // The folder in this request is good, so the owner alone decides: another user's deleted
  // workspace is neither revived nor changed.
  EXPECT_EQ(graph::local_first_create_workspace(*store, request("theirs", "me", alpha)).error(),
            "Workspace not found for active account.");
  EXPECT_EQ(column("theirs", "user_id || '|' || deleted_at || '|' || connection_status"),
            "you|gone|remote_unconnected");

  // An unowned workspace is adopted.
  add_workspace("nobody", "NULL", "NULL", "remote_unconnected");
  auto adopted = graph::local_first_create_workspace(*store, request("nobody", "me", alpha));
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(adopted->user_id, "me");
}

TEST_F(Workspaces, RenameIsTrimmedAndOwnerOnly) {
  add_workspace("w1", "'me'", "NULL", "remote_unconnected", ", cloud_backup_enabled, cloud_account_id",
                ", 1, 'acct'");
  auto renamed = write(db::workspaces::local_first_rename_workspace, "w1", "me", "  New name\t");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "New name");
  // A rename marks only the name as dirty, and its event carries just the id and the name, not the
  // folder binding.
  EXPECT_TRUE(renamed->name_dirty);
  EXPECT_FALSE(renamed->metadata_dirty);
  EXPECT_EQ(renamed->sync_status, "sync_pending");
  EXPECT_EQ(outbox("workspace.update"), R"({"id":"w1","name":"New name"})");
  // Rename and reconnect share the event type workspace.update. The operation inside the change id
  // keeps their keys apart when both fall in one second.
  EXPECT_EQ(outbox("workspace.update", "idempotency_key"),
            device_id() + ":workspace.update:w1:workspace.rename:w1:1700000000");

  EXPECT_EQ(write(db::workspaces::local_first_rename_workspace, "w1", "me", " \n ").error(), "Workspace name cannot be empty.");
  add_workspace("nobody", "NULL", "NULL");
  add_workspace("theirs", "'you'", "NULL");
  add_workspace("gone", "'me'", "NULL", "connected", ", deleted_at", ", 'x'");
  // An unowned workspace cannot be renamed, although a create may adopt it. All four cases get the
  // same message, so the reply does not tell which one applies.
  for (const char* id : {"nobody", "theirs", "gone", "missing"}) {
    EXPECT_EQ(write(db::workspaces::local_first_rename_workspace, id, "me", "x").error(), "Workspace not found for active account.")
        << id;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_workspaces WHERE name = 'x'"), "0");
}

TEST_F(Workspaces, ReconnectBindsAgainAndKeepsTheBaseCommit) {
  add_workspace("w1", "'me'", "NULL", "remote_unconnected", ", repo_fingerprint, base_commit_sha, "
                "cloud_backup_enabled, cloud_account_id", ", 'fp', 'base0', 1, 'acct'");
  // The request has no base commit, so the stored base0 stays and goes out in the event. A name is
  // given but must have no effect.
  auto r = request("w1", "me", alpha);
  r.name = "ignored";
  auto reconnected = graph::local_first_reconnect_workspace(*store, r);
  ASSERT_TRUE(reconnected) << reconnected.error();
  EXPECT_EQ(reconnected->connection_status, "connected");
  EXPECT_EQ(reconnected->local_repo_path, alpha);
  EXPECT_EQ(reconnected->repo_path, alpha);
  EXPECT_EQ(reconnected->name, "w1");
  EXPECT_EQ(reconnected->base_commit_sha, "base0");
  EXPECT_TRUE(reconnected->metadata_dirty);
  EXPECT_EQ(column("w1", "repo_fingerprint"), "NULL");
  EXPECT_EQ(outbox("workspace.update"),
            Json({{"baseCommitSha", "base0"}, {"folderPath", alpha}, {"id", "w1"}, {"repoPath", alpha}}).dump());
  EXPECT_EQ(outbox("workspace.update", "idempotency_key"),
            device_id() + ":workspace.update:w1:workspace.reconnect:w1:1700000000");

  add_workspace("nobody", "NULL", "NULL", "remote_unconnected");
  // Reconnecting does not adopt an unowned row as creating does.
  EXPECT_EQ(graph::local_first_reconnect_workspace(*store, request("nobody", "me", alpha)).error(),
            "Workspace not found for active account.");
  EXPECT_EQ(column("nobody", "connection_status"), "remote_unconnected");
}

TEST_F(Workspaces, ListingShowsTheUsersVisibleWorkspaces) {
  // A live row of the user that belongs to a cloud account is hidden from other accounts unless a
  // folder is bound here: unbound_b is in neither listing below, bound_b in both.
  add_workspace("plain", "'me'", "NULL");
  add_workspace("bound_b", "'me'", "'/x'", "connected", ", cloud_backup_enabled, cloud_account_id", ", 1, 'B'");
  add_workspace("unbound_b", "'me'", "NULL", "connected", ", cloud_backup_enabled, cloud_account_id", ", 1, 'B'");
  add_workspace("backed_a", "'me'", "NULL", "connected", ", cloud_backup_enabled, cloud_account_id", ", 1, 'A'");
  add_workspace("off_a", "'me'", "NULL", "connected", ", cloud_backup_enabled, cloud_account_id", ", 0, 'A'");
  add_workspace("unowned", "NULL", "NULL");
  add_workspace("theirs", "'you'", "NULL");
  add_workspace("gone", "'me'", "NULL", "connected", ", deleted_at", ", 'x'");

  // Maps each listed id to the backup flag as reported, which can differ from the stored one:
  // bound_b has 1 in its row but shows false, since its account B is not the one asked for.
  auto listed = [&](std::optional<string> account) {
    std::map<string, bool> backed_up;
    auto rows = write(db::workspaces::list_local_workspaces, "me", account).value();
    for (const auto& row : rows) {
      backed_up[row.id] = row.cloud_backup_enabled;
    }
    return backed_up;
  };
  EXPECT_EQ(listed(nullopt), (std::map<string, bool>{{"plain", false}, {"bound_b", false}}));
  EXPECT_EQ(listed("A"), (std::map<string, bool>{
                             {"plain", false}, {"bound_b", false}, {"backed_a", true}, {"off_a", false}}));

  // Newest local change first, then the larger updated_at text.
  exec_script("UPDATE local_workspaces SET local_updated_at = 5, updated_at = '9' WHERE id = 'plain'");
  exec_script("UPDATE local_workspaces SET local_updated_at = 5, updated_at = '10' WHERE id = 'bound_b'");
  auto ordered = write(db::workspaces::list_local_workspaces, "me", nullopt).value();
  ASSERT_EQ(ordered.size(), 2u);
  // As text, "9" is larger than "10". Compared as numbers, bound_b would come first.
  EXPECT_EQ(ordered[0].id, "plain");
}

TEST_F(Workspaces, SingleReadsByIdAndUser) {
  add_workspace("unowned", "NULL", "NULL");
  add_workspace("gone", "'me'", "NULL", "connected", ", deleted_at", ", 'x'");
  auto by_id = read(db::workspaces::get_local_workspace_by_id, "unowned").value();
  ASSERT_TRUE(by_id);
  // A missing owner reads as an empty string, in the struct and in its JSON, not as null.
  EXPECT_EQ(by_id->user_id, "");
  EXPECT_EQ(to_json(*by_id)["userId"], "");
  EXPECT_TRUE(read(db::workspaces::get_local_workspace_for_user, "unowned", "anyone").value());
  // The read by id hides deleted rows, but the read for a user still returns them to their owner.
  EXPECT_FALSE(read(db::workspaces::get_local_workspace_by_id, "gone").value());
  EXPECT_TRUE(read(db::workspaces::get_local_workspace_for_user, "gone", "me").value());
  EXPECT_FALSE(read(db::workspaces::get_local_workspace_for_user, "gone", "you").value());
}

TEST_F(Workspaces, TrustedFolderNeedsAConnectedBindingThatStillChecks) {
  fs::create_directory_symlink(repo->path(), dir / "link");
  fs::create_directories(dir / "vanished");
  // The canonical path has to be taken while the folder exists. The folder is removed once the row
  // points at it.
  const string vanished = fs::canonical(dir / "vanished").string();
  add_workspace("mine", "'me'", "'" + alpha + "'");
  add_workspace("unowned", "NULL", "'" + alpha + "'");
  add_workspace("gone", "'me'", "'" + alpha + "'", "connected", ", deleted_at", ", 'x'");
  add_workspace("theirs", "'you'", "'" + alpha + "'");
  add_workspace("remote", "'me'", "'" + alpha + "'", "remote_unconnected");
  // folder_path and repo_path still hold alpha, so the refusal below shows that they do not stand
  // in for local_repo_path on an unconnected workspace.
  exec_script("UPDATE local_workspaces SET local_repo_path = NULL WHERE id = 'remote'");
  add_workspace("moved", "'me'", "'" + vanished + "'");
  fs::remove(dir / "vanished");

  const string not_connected =
      "This workspace is not connected to a local folder on this machine. Reconnect repository.";
  // A requested path is resolved before it is compared, so the link matches alpha. A blank one
  // counts as none, and beta is a good repository but not the bound one. The user's own deleted
  // row still resolves, as does an unowned one, while another user's row is answered like a
  // missing one.
  struct Case {
    const char* workspace;
    std::optional<string> requested;
    string expected;  // the folder, or the error
  } cases[] = {
      {"mine", nullopt, alpha},
      {"mine", (dir / "link").string(), alpha},
      {"mine", "   ", alpha},
      {"mine", beta, "Repo path does not match the trusted local workspace binding."},
      {"unowned", nullopt, alpha},
      {"gone", nullopt, alpha},
      {"theirs", nullopt, "Workspace not found for active account."},
      {"missing", nullopt, "Workspace not found for active account."},
      {"remote", nullopt, not_connected},
      {"moved", nullopt, "Cannot access local repo path " + vanished + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto resolved = graph::resolve_trusted_local_workspace_repo_path(*store, c.workspace, "me", c.requested);
    EXPECT_EQ(resolved ? *resolved : resolved.error(), c.expected) << c.workspace;
  }
  // Resolving only reports the lost folder and leaves the stored status as it was.
  EXPECT_EQ(column("moved", "connection_status"), "connected");
}

}  // namespace
