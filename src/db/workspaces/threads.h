// Thread sessions (`thread_sessions`): the conversation threads of a workspace, with the outbox
// event each change queues.
//
// Every function works inside the caller's store transaction; SQLite failures carry SQLite's text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/tx.h"
#include "db/workspaces/records.h"

namespace db::workspaces {

// Creates or updates a thread and queues "thread.create"; returns the normalised record (times
// filled, unknown status "active", unknown source "user", blank title none). Blank ids fail with
// "thread session id is required" / "thread session workspace_id is required". A workspace of
// another user (the thread's new or current one) fails with "Workspace not found for active
// account.".
Result<ThreadSessionPayload> local_first_create_thread_session(Tx& tx, std::string_view current_user_id,
                                                               ThreadSessionPayload payload);
// Live threads of the workspace: active, then done, then others; newest update first; then by id.
Result<std::vector<ThreadSessionPayload>> list_thread_sessions_for_workspace(ReadTx& tx,
                                                                            std::string_view workspace_id);
// Live threads of the workspace, oldest creation first, then by id.
Result<std::vector<ThreadSessionPayload>> list_thread_sessions_in_creation_order(ReadTx& tx,
                                                                                std::string_view workspace_id);
Result<std::optional<ThreadSessionPayload>> get_thread_session_by_id(ReadTx& tx, std::string_view thread_id);
// Archives (tombstones) a live thread of the workspace and queues "thread.delete". Fails with
// "workspace_id is required", "thread_id is required" or "Thread session not found.".
Status local_first_archive_thread_session(Tx& tx, std::string_view current_user_id, std::string_view workspace_id,
                                          std::string_view thread_id);
// Records the thread's first message: its oldest live root user node, else the candidate. True
// when the candidate was recorded because the thread had no root user node. A missing thread fails
// with "Thread {id} does not exist.".
Result<bool> claim_thread_first_message(Tx& tx, std::string_view workspace_id, std::string_view thread_id,
                                        std::string_view candidate_node_id);

}  // namespace db::workspaces
