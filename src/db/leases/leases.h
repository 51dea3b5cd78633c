// Launch requests (`agent_launch_requests`) with their leases: one launcher at a time works on a
// request, and a request whose lease ran out can be taken over after a restart.
//
// A lease granted or renewed for L seconds runs out at now + max(L, 1), saturating at INT64_MAX.
// A lease is expired when COALESCE(lease_expires_at, 0) <= now. Every function works inside the
// caller's store transaction (a claim's read-then-write is safe because the writer's transaction
// is IMMEDIATE); SQLite failures carry SQLite's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/tx.h"

namespace db {

// One row of `agent_launch_requests` (its two time stamps excluded). Every read of a request
// selects exactly these eleven columns in this order.
struct AgentLaunchRequestRow {
  std::string request_id;
  std::string workspace_id;
  std::optional<std::string> thread_id;
  std::string user_node_id;
  std::string assistant_node_id;
  std::string run_id;
  std::string status;
  std::string request_json;
  std::optional<std::string> failure_reason;
  std::optional<std::string> lease_owner;
  std::optional<int64_t> lease_expires_at;

  bool operator==(const AgentLaunchRequestRow&) const = default;
};

// The outcome of a claim: the request as it stands after the call, and whether the caller holds
// its lease on return.
struct LaunchRequestClaim {
  AgentLaunchRequestRow row;
  bool holds_lease = false;
};

}  // namespace db

namespace db::leases {

// Inserts the request as "preparing" with the caller's lease unless the id exists; an existing
// request must carry the same workspace, thread, user node, assistant node and run, else
// "Launch request {id} was already used with different launch parameters.". The caller holds
// the lease when it already did, or when it takes over an expired "preparing"/"starting" lease
// (which also replaces request_json).
Result<LaunchRequestClaim> claim_agent_launch_request(Tx& tx, std::string_view request_id,
                                                      std::string_view workspace_id,
                                                      const std::optional<std::string>& thread_id,
                                                      std::string_view user_node_id,
                                                      std::string_view assistant_node_id, std::string_view run_id,
                                                      std::string_view request_json, std::string_view lease_owner,
                                                      int64_t lease_seconds);
Result<std::optional<AgentLaunchRequestRow>> get_agent_launch_request(ReadTx& tx, std::string_view request_id);
// The launch request of an assistant node (a node has at most one, whatever its request id).
Result<std::optional<AgentLaunchRequestRow>> get_agent_launch_request_for_assistant(ReadTx& tx,
                                                                                 std::string_view assistant_node_id);
// Sets status and failure reason of a request the caller holds; "accepted" and "failed" release
// the lease. Not held: "Launch request {id} is no longer owned by this launcher.".
Status update_agent_launch_request(Tx& tx, std::string_view request_id, std::string_view lease_owner,
                                   std::string_view status, const std::optional<std::string>& failure_reason);
// Marks the request "accepted" (failure reason and lease cleared) when a run-ledger row exists for
// its assistant node; otherwise, or without the request, changes nothing. Succeeds either way.
Status reconcile_agent_launch_request_accepted(Tx& tx, std::string_view request_id);
// Moves the expiry of a "preparing"/"starting" request the caller holds; false when not held.
Result<bool> renew_agent_launch_request_lease(Tx& tx, std::string_view request_id, std::string_view lease_owner,
                                              int64_t lease_seconds);
// "preparing"/"starting" requests whose lease ran out, oldest update first, at most max(limit, 1).
Result<std::vector<AgentLaunchRequestRow>> list_expired_agent_launch_requests(ReadTx& tx, uint32_t limit);
// Stamps execution_data.meta.prelaunch_{run_id,stage,stage_at} on a live assistant node that has
// no run-ledger row yet; anything else is left alone without error.
Status record_agent_prelaunch_stage(Tx& tx, std::string_view node_id, std::string_view run_id,
                                    std::string_view stage);

}  // namespace db::leases
