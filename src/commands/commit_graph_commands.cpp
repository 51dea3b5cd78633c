/*
 * Registers the commands for a workspace's local commit graph and for its snapshot cache. The
 * graph handlers work on the store: commits are imported, listed as one snapshot, or repaired from
 * a repository. The cache handlers do not open the store but work under the app's data directory,
 * keyed by workspace id, and treat the contents as plain text. Nothing here updates the cache
 * after an import or repair; that takes a separate write or delete call.
 */
#include "commands/glue.h"

#include "db/store.h"
#include "graph/commit_import.h"
#include "graph/graph_snapshot_cache.h"
#include "graph/listing_trace.h"

namespace page_commands {

namespace {

Reply import_local_commits(Call& call, std::string workspace_id, std::vector<db::LocalCommitImport> commits, std::optional<std::string> git_ref, std::optional<TrimmedAbsolutePath> repo_path) {
  // The commits' JSON is released once they are records, so the import hands its memory back to
  // the system along with its own when it ends, rather than leaving it held by the call.
  auto store = TRY(store_of(call));
  // The commits are moved, not copied, so the list is held once during the import. The number that
  // comes back is the whole reply, as the declared uint64_t says.
  return OrderedJson(TRY(
      graph::import_local_commits_with_parent_closure(*store, workspace_id, std::move(commits), git_ref,
                                                      common::optional_text(repo_path))));
}

Reply list_local_commit_graph_command(Call& call, std::string workspace_id) {
  auto store = TRY(store_of(call));
  // Start and end are both read from the store's clock, so the difference is taken on one time
  // source.
  const int64_t started = store->clock().now_unix_millis();
  auto snapshot = TRY(graph::list_local_commit_graph(*store, workspace_id));
  // Called before to_json, so the time covers reading the snapshot and not building the reply: a
  // start at 1000 and a reading of 1250 here give 250 ms. The three sizes go along to show how
  // large the listing was.
  graph::trace_slow_listing("list_local_commit_graph", workspace_id,
                     {{"commits", snapshot.commits.size()},
                      {"parents", snapshot.commit_parents.size()},
                      {"observations", snapshot.commit_observations.size()}},
                     store->clock().now_unix_millis() - started);
  return to_json(snapshot);
}

Reply repair_local_commit_graph_command(Call& call, std::string workspace_id, AbsolutePath repo_path, std::optional<std::string> git_ref) {
  // Unlike the import, the repair needs a repository, so repo_path is a required argument and goes
  // on as text without an optional step.
  auto store = TRY(store_of(call));
  return OrderedJson(TRY(graph::repair_local_commit_graph(*store, workspace_id, repo_path.text(), git_ref)));
}

Reply read_graph_snapshot_cache(Call& call, std::string workspace_id) {
  auto contents = TRY(graph_snapshot_cache::read_graph_snapshot_cache(call.app().dirs().data_dir, workspace_id));
  // Tells a missing cache from an empty one: no contents gives null, while an empty text that was
  // stored is answered as an empty string.
  return contents ? OrderedJson(std::move(*contents)) : OrderedJson(nullptr);
}

Reply write_graph_snapshot_cache(Call& call, std::string workspace_id, std::string contents) {
  // The contents go on as they came, without being parsed here, so this handler does not reject
  // text that is not a snapshot.
  TRY(graph_snapshot_cache::write_graph_snapshot_cache(call.app().dirs().data_dir, workspace_id, contents));
  return command_registry::reply_null();
}

Reply delete_graph_snapshot_cache(Call& call, std::string workspace_id) {
  // The reply is null on success; whatever the deletion reports as an error is passed to the page.
  TRY(graph_snapshot_cache::delete_graph_snapshot_cache(call.app().dirs().data_dir, workspace_id));
  return command_registry::reply_null();
}

}  // namespace

// The handlers are plain functions whose parameters must follow the order of the arg lines. Where
// neighbours have the same type, as workspace_id and contents do, a swap would still compile and
// mix up the values.
void register_commit_graph_commands(command_registry::CommandTable& table) {
  table.add(command("import_local_commits", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::vector<db::LocalCommitImport>>("commits")
                .arg<std::optional<std::string>>("git_ref")
                .arg<std::optional<TrimmedAbsolutePath>>("repo_path")
                .returns<uint64_t>(),
            import_local_commits);
  // The snapshot carries the commits, parents and observations of a whole workspace in one reply,
  // hence the large_reply mark.
  table.add(command("list_local_commit_graph", Mode::sync)
                .arg<std::string>("workspace_id")
                .returns<db::LocalCommitGraphSnapshot>()
                .large_reply(),
            list_local_commit_graph_command);
  table.add(command("repair_local_commit_graph", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<AbsolutePath>("repo_path")
                .arg<std::optional<std::string>>("git_ref")
                .returns<uint64_t>(),
            repair_local_commit_graph_command);
  table.add(command("read_graph_snapshot_cache", Mode::sync)
                .arg<std::string>("workspace_id")
                .returns<std::optional<std::string>>(),
            read_graph_snapshot_cache);
  table.add(command("write_graph_snapshot_cache", Mode::sync)
                .arg<std::string>("workspace_id")
                .arg<std::string>("contents")
                .returns<void>(),
            write_graph_snapshot_cache);
  table.add(command("delete_graph_snapshot_cache", Mode::sync).arg<std::string>("workspace_id").returns<void>(),
            delete_graph_snapshot_cache);
}

}  // namespace page_commands
