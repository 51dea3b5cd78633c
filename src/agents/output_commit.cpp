/*
 * Words the commit message for a run's worktree and records the finished commit. The message comes
 * from proposals in "meta" or, failing those, from the run's final text. Recording goes from the
 * nearest copy outwards: the snapshot's execution data and commit id, then the ledger, then the
 * workspace's commit graph. The diff is read before any of these is touched, and a later failure
 * does not undo the steps before it.
 */
#include "agents/output_commit.h"

#include "agents/event_keys.h"
#include "agents/execution_data.h"
#include "agents/finalize_text.h"
#include "agents/logged_write.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "db/ledger/ledger.h"
#include "db/store.h"
#include "git/commit_metadata.h"
#include "git/diff.h"
#include "graph/commit_import.h"
#include "log/logging.h"
#include "process/stop_gate.h"

namespace agents {

using common::Json;

namespace {

// A subject also loses dashes and dots at its ends. A body keeps them, so a leading list dash or a
// closing full stop survives.
constexpr std::string_view kSubjectTrim = "\"'-.`";
constexpr std::string_view kBodyTrim = "\"'`";

// The first present key of the group; its text when it is a JSON string.
std::optional<std::string> meta_proposal(const Json& data, std::initializer_list<std::string_view> keys) {
  auto meta = data.find("meta");
  if (meta == data.end() || !meta->is_object()) return std::nullopt;
  if (auto text = first_present_text(*meta, keys)) return std::string(*text);
  return std::nullopt;
}

// Line breaks become spaces first, so a proposal of several lines ends up as one. A quoted "Fix
// login." loses its quotes and its dot, as the end trim takes the marks in any order.
std::string trimmed_subject(std::string_view text) {
  std::string collapsed = text::collapse_whitespace(text::spaces_for_breaks(text));
  return std::string(text::trim_chars(common::utf8::trim(collapsed), kSubjectTrim));
}

// "Can you fix the parser and add tests?" loses its question mark, then the prefix "can you ",
// then everything from " and " on, which leaves "fix the parser".
std::string distilled_subject(const AgentRunSnapshot& snapshot) {
  std::string flat;
  for (char c : text::spaces_for_breaks(snapshot.content))
    if (c != '?' && c != '!' && c != '.') flat += c;
  std::string subject = trimmed_subject(flat);
  // The lower-case copy serves the comparison alone; the cut is made on the text itself, which
  // keeps its capitals.
  const std::string lower = common::unicode_case::to_lower(subject);
  for (std::string_view prefix : {"can you ", "could you ", "please ", "pls ", "i think ", "seems like ", "isn't ",
                                  "is not ", "isnt "}) {
    if (!lower.starts_with(prefix)) continue;
    // The prefix is ASCII: as many characters of the text as it has.
    subject = std::string(common::utf8::trim(std::string_view(subject).substr(
        common::utf8::truncate_chars(subject, prefix.size()).size())));
    // At most one prefix goes: "please can you fix it" becomes "can you fix it".
    break;
  }
  // Connectors are tried in this order, not by their place in the text, and the first one found
  // makes the only cut: "Rename x so it fits and builds" becomes "Rename x so it fits".
  for (std::string_view connector : {" and ", " but ", " so ", " because "}) {
    if (auto at = subject.find(connector); at != std::string::npos) {
      subject.resize(at);
      break;
    }
  }
  subject = text::cut_chars(subject, kCommitSubjectMaxChars);
  // Reached when the final text is empty or nothing of it survives the steps above. A node id
  // "a1b2c3d4-e5f6" gives "Update a1b2c3d4", so the subject is not empty.
  if (subject.empty())
    return "Update " + std::string(common::utf8::truncate_chars(snapshot.assistant_node_id, 8));
  return subject;
}

// Carriage returns, alone or before a line feed, become plain line feeds first; otherwise the
// search for "\n\n" would miss the paragraph breaks of a CRLF text.
std::optional<std::string> body_of(std::string_view proposed) {
  std::string text;
  for (size_t i = 0; i < proposed.size(); ++i) {
    if (proposed[i] == '\r') {
      text += '\n';
      if (i + 1 < proposed.size() && proposed[i + 1] == '\n') ++i;
    } else {
      text += proposed[i];
    }
  }
  std::string joined;
  size_t start = 0;
  // The last paragraph ends at text.size(), so start becomes size + 2 and the loop stops. A start
  // equal to the size is still valid for substr and gives an empty paragraph.
  while (start <= text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    std::string paragraph(text::trim_chars(text::collapse_whitespace(std::string_view(text).substr(start, end - start)),
                                           kBodyTrim));
    // Empty paragraphs are skipped, so "a\n\n\n\nb" is joined as "a\n\nb". Single line breaks
    // inside a paragraph have already been collapsed into spaces.
    if (!paragraph.empty()) joined += (joined.empty() ? "" : "\n\n") + paragraph;
    start = end + 2;
  }
  std::string body(text::trim_chars(common::utf8::trim(joined), kBodyTrim));
  if (body.empty()) return std::nullopt;
  return text::cut_chars(body, kCommitBodyMaxChars);
}

// Milliseconds as decimal text; a clock before the epoch gives "0".
std::string now_millis_text(const app::AppHandle& app) {
  return std::to_string(std::max<int64_t>(app.clock().now_unix_millis(), 0));
}

// Gaps in the commit's metadata are filled here: a blank subject, a missing author name (from the
// snapshot) and a missing time (now). A missing email or count is not made up, so an unknown count
// is not recorded as 0.
db::LocalCommitImport import_record(const app::AppHandle& app, const AgentRunSnapshot& snapshot,
                                    const git_workspace::GitCommitMetadata& commit, std::string_view source_kind) {
  db::LocalCommitImport record;
  record.sha = commit.sha;
  record.parents = commit.parents;
  record.subject = common::utf8::trim(commit.subject).empty() ? std::string("Agent changes") : commit.subject;
  record.author_name = commit.author_name ? commit.author_name : snapshot.author_name;
  record.author_email = commit.author_email;
  record.authored_at = commit.authored_at ? *commit.authored_at : now_millis_text(app);
  record.committed_at = record.authored_at;
  record.source_kind = std::string(source_kind);
  record.produced_by_node_id = snapshot.assistant_node_id;
  if (commit.files_changed_count) record.files_changed_count = static_cast<int64_t>(*commit.files_changed_count);
  if (commit.total_additions) record.total_additions = static_cast<int64_t>(*commit.total_additions);
  if (commit.total_deletions) record.total_deletions = static_cast<int64_t>(*commit.total_deletions);
  return record;
}

}  // namespace

std::string worktree_commit_message_for_snapshot(const AgentRunSnapshot& snapshot) {
  // A status text that is not recognised compares unequal and is treated as not cancelled.
  if (db::run_status_from_text(snapshot.status) == db::RunStatus::cancelled)
    return "Cancelled run snapshot: " + snapshot.assistant_node_id;
  std::string subject;
  if (auto proposed = meta_proposal(snapshot.execution_data,
                                    {"commit_subject", "agent_commit_subject", "runtime_commit_subject"}))
    subject = text::cut_chars(trimmed_subject(*proposed), kCommitSubjectMaxChars);
  // Also taken when a proposal exists but trims away to nothing, such as "...".
  if (subject.empty()) subject = distilled_subject(snapshot);
  // The body does not depend on where the subject came from: a proposed body can follow a
  // distilled subject.
  if (auto proposed = meta_proposal(snapshot.execution_data, {"commit_body", "agent_commit_body", "runtime_commit_body"}))
    if (auto body = body_of(*proposed)) return subject + "\n\n" + *body;
  return subject;
}

Status record_output_commit_for_snapshot(const app::AppHandle& app, db::Store* store, AgentRunSnapshot& snapshot,
                                         const std::string& repo_path, const std::string& parent_commit,
                                         const git_workspace::GitCommitMetadata& metadata,
                                         const std::optional<std::string>& message, std::string_view source_kind,
                                         const std::vector<git_workspace::NameStatusEntry>* changes_from_parent) {
  // The graph's subject prefers the commit's own and falls back to message. The message recorded
  // in "meta" has the opposite preference, so the two can differ.
  std::string subject = !common::utf8::trim(metadata.subject).empty() ? metadata.subject
                        : message                                      ? *message
                                                                       : std::string("Agent changes");
  const std::string recorded_message = message ? *message : subject;
  const auto diff = changes_from_parent ? *changes_from_parent
                                        : TRY(git_workspace::diff_name_status(repo_path, parent_commit, metadata.sha));

  Json& data = snapshot.execution_data;
  // Execution data that is not an object is left alone, as is a "meta" of another type; the output
  // commit is still recorded below.
  if (data.is_object()) {
    Json files = Json::array();
    for (const auto& entry : diff) files.push_back(entry.path);
    data["files_changed"] = files;
    data["files_changed_count"] = diff.size();
    if (!data.contains("meta")) data["meta"] = Json::object();
    if (Json& meta = data["meta"]; meta.is_object()) {
      meta["commit_created"] = true;
      meta["commit_message"] = recorded_message;
    }
  }
  // Set ahead of the store steps, so the snapshot names the commit even when there is no store or
  // a later step fails.
  snapshot.output_commit_sha = metadata.sha;
  if (store)
    write_or_log(*store, "output_commit", snapshot.assistant_node_id, [&](db::Tx& tx) {
      return db::ledger::record_agent_run_output_commit(tx, snapshot.assistant_node_id, metadata.sha);
    });

  auto workspace = workspace_id_from_execution_data(data);
  if (!workspace || !store) return {};
  std::vector<git_workspace::GitCommitMetadata> commits;
  // A commit made straight on the parent is the whole range, and its statistics are read already:
  // the range read (four git calls and a second numstat) would only repeat it.
  const bool sole_commit_on_parent = !metadata.parents.empty() && metadata.parents.front() == parent_commit;
  if (source_kind == "agent" && !sole_commit_on_parent) {
    auto range = git_workspace::read_commit_metadata_range_sync(repo_path, parent_commit, metadata.sha);
    if (range) {
      commits = std::move(*range);
    } else {
      // What the application's stop refused or ended is left for the next start, which reads it.
      if (stop_gate::ended_by_stop(range.error())) return fail(range.error());
      logging::backend_log("[AGENT_WORKTREE] event=commit_range_read_failed node_id=" + snapshot.assistant_node_id +
                           " base_commit=" + parent_commit + " output_commit=" + metadata.sha + " err=" + range.error());
    }
  }
  // The output commit must be among the imported ones. It is added when the range lacks it, was
  // not read or could not be read; in the last case the run's earlier commits are not in the list.
  bool has_output = false;
  for (const auto& c : commits) has_output = has_output || c.sha == metadata.sha;
  if (!has_output) commits.push_back(metadata);

  std::vector<db::LocalCommitImport> records;
  for (const auto& commit : commits) {
    db::LocalCommitImport record = import_record(app, snapshot, commit, source_kind);
    // Only the output commit gets these values, since subject, parent_commit and the diff describe
    // it and not the commits before it. The parent is filled in only when the metadata names none,
    // which ties the commit to the run's base, and a count that is already known is kept.
    if (commit.sha == metadata.sha) {
      record.subject = subject;
      if (record.parents.empty()) record.parents = {parent_commit};
      if (!commit.files_changed_count) record.files_changed_count = static_cast<int64_t>(diff.size());
    }
    records.push_back(std::move(record));
  }
  // The commit exists and the ledger names it; the graph catches up with it at the next import.
  if (auto imported = graph::import_local_commits_with_parent_closure(*store, *workspace, std::move(records),
                                                                      std::string(source_kind), repo_path);
      !imported) {
    if (stop_gate::ended_by_stop(imported.error())) return fail(imported.error());
    log_failed_write("commit_import", snapshot.assistant_node_id, imported.error());
  }
  // Success here includes a ledger write or a graph import that failed and was only logged.
  return {};
}

}  // namespace agents
