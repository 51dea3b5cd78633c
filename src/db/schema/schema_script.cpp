#include "db/schema/schema_script.h"

namespace db::schema {

// Tables in creation order, each followed by its indexes. CREATE ... IF NOT EXISTS makes the script
// safe on a file of any earlier version. Indexes over columns that older files lack are not here: they are created
// by the migrations after those columns exist (see db/schema/migrations.cpp).
const char* const kSchemaScript = R"sql(
CREATE TABLE IF NOT EXISTS agent_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  data TEXT NOT NULL,
  timestamp INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_events_session ON agent_events(session_id);
CREATE INDEX IF NOT EXISTS idx_agent_events_ts ON agent_events(timestamp);

CREATE TABLE IF NOT EXISTS tool_calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  name TEXT NOT NULL,
  parameters TEXT,
  result TEXT,
  error TEXT,
  started_at INTEGER NOT NULL,
  completed_at INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tool_calls_session ON tool_calls(session_id);
CREATE INDEX IF NOT EXISTS idx_tool_calls_name ON tool_calls(name);

CREATE TABLE IF NOT EXISTS local_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  metadata TEXT,
  synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_local_messages_session ON local_messages(session_id);
CREATE INDEX IF NOT EXISTS idx_local_messages_unsynced ON local_messages(synced);

CREATE TABLE IF NOT EXISTS session_status (
  session_id TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'running',
  created_at INTEGER NOT NULL,
  completed_at INTEGER,
  worktree_path TEXT,
  repo_path TEXT
);

CREATE TABLE IF NOT EXISTS session_kv (
  session_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, key)
);

CREATE TABLE IF NOT EXISTS agent_run_ledger (
  run_id TEXT PRIMARY KEY,
  user_node_id TEXT,
  assistant_node_id TEXT NOT NULL UNIQUE,
  workspace_id TEXT,
  repo_path TEXT,
  worktree_path TEXT,
  branch_name TEXT,
  parent_commit TEXT,
  pid INTEGER,
  agent_type TEXT,
  status TEXT NOT NULL,
  phase TEXT NOT NULL,
  last_seq INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  terminal_status TEXT,
  finalize_attempt_count INTEGER NOT NULL DEFAULT 0,
  cleanup_attempt_count INTEGER NOT NULL DEFAULT 0,
  server_start_persisted INTEGER NOT NULL DEFAULT 0,
  server_final_persisted INTEGER NOT NULL DEFAULT 0,
  output_commit_sha TEXT,
  failure_reason TEXT,
  needs_user_action_reason TEXT,
  cleanup_completed INTEGER NOT NULL DEFAULT 0,
  login_profile_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_agent_run_ledger_assistant ON agent_run_ledger(assistant_node_id);
CREATE INDEX IF NOT EXISTS idx_agent_run_ledger_status ON agent_run_ledger(status);
CREATE INDEX IF NOT EXISTS idx_agent_run_ledger_repo ON agent_run_ledger(repo_path);

CREATE TABLE IF NOT EXISTS agent_launch_requests (
  request_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  thread_id TEXT,
  user_node_id TEXT NOT NULL,
  assistant_node_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  status TEXT NOT NULL,
  request_json TEXT NOT NULL,
  failure_reason TEXT,
  lease_owner TEXT,
  lease_expires_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_launch_requests_assistant ON agent_launch_requests(assistant_node_id);
CREATE INDEX IF NOT EXISTS idx_agent_launch_requests_status ON agent_launch_requests(status, lease_expires_at);

CREATE TABLE IF NOT EXISTS login_profiles (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  display_name TEXT NOT NULL,
  auth_type TEXT NOT NULL,
  secret_ref TEXT,
  redacted_hint TEXT,
  config_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'unchecked',
  status_message TEXT,
  plan_type TEXT,
  is_default INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_checked_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_login_profiles_provider ON login_profiles(provider, is_default, updated_at);

CREATE TABLE IF NOT EXISTS agent_run_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL,
  assistant_node_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  status TEXT,
  phase TEXT,
  payload TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  UNIQUE (run_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_agent_run_events_run_seq ON agent_run_events(run_id, seq);
CREATE INDEX IF NOT EXISTS idx_agent_run_events_assistant ON agent_run_events(assistant_node_id);

CREATE TABLE IF NOT EXISTS local_authoritative_nodes (
  node_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  sync_status TEXT NOT NULL DEFAULT 'local_only',
  finalized_at INTEGER NOT NULL,
  server_ack_at INTEGER,
  retry_attempt INTEGER NOT NULL DEFAULT 0,
  next_retry_at INTEGER,
  last_upload_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_local_authoritative_nodes_workspace ON local_authoritative_nodes(workspace_id);
CREATE INDEX IF NOT EXISTS idx_local_authoritative_nodes_sync ON local_authoritative_nodes(sync_status, next_retry_at);

CREATE TABLE IF NOT EXISTS local_app_kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS local_nodes (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  parent_id TEXT,
  controlled_by_node_id TEXT,
  role TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  status TEXT,
  thread_id TEXT,
  execution_data_json TEXT,
  payload_json TEXT,
  prompt_tokens INTEGER,
  completion_tokens INTEGER,
  total_tokens INTEGER,
  base_commit_sha TEXT,
  output_commit_sha TEXT,
  base_selected_from_node_id TEXT,
  git_branch_name TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  local_updated_at INTEGER NOT NULL,
  server_ack_at TEXT,
  server_version TEXT
);
CREATE INDEX IF NOT EXISTS idx_local_nodes_workspace ON local_nodes(workspace_id, deleted_at, created_at);
CREATE INDEX IF NOT EXISTS idx_local_nodes_parent ON local_nodes(parent_id);

CREATE TABLE IF NOT EXISTS orchestration_memory (
  owner_node_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('value', 'node_set')),
  value_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (owner_node_id, name),
  FOREIGN KEY (owner_node_id) REFERENCES local_nodes(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_orchestration_memory_workspace ON orchestration_memory(workspace_id, owner_node_id, updated_at);

CREATE TABLE IF NOT EXISTS thread_sessions (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  title TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  base_commit_sha TEXT,
  first_message_id TEXT,
  parent_thread_id TEXT,
  source TEXT NOT NULL DEFAULT 'user',
  anchor_node_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  local_updated_at INTEGER NOT NULL,
  server_ack_at TEXT,
  server_version TEXT
);
CREATE INDEX IF NOT EXISTS idx_thread_sessions_workspace ON thread_sessions(workspace_id, deleted_at, status, updated_at);

CREATE TABLE IF NOT EXISTS subgraph_thread_conversions (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  root_node_id TEXT NOT NULL,
  source_thread_id TEXT,
  target_thread_id TEXT NOT NULL,
  original_parent_id TEXT NOT NULL,
  moved_node_ids_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (workspace_id, idempotency_key),
  UNIQUE (workspace_id, root_node_id)
);

CREATE TABLE IF NOT EXISTS local_workspaces (
  id TEXT PRIMARY KEY,
  user_id TEXT,
  name TEXT NOT NULL,
  folder_path TEXT,
  repo_path TEXT,
  local_repo_path TEXT,
  repo_fingerprint TEXT,
  base_commit_sha TEXT,
  connection_status TEXT NOT NULL DEFAULT 'remote_unconnected',
  sync_status TEXT NOT NULL DEFAULT 'local_only',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  local_updated_at INTEGER NOT NULL,
  last_local_change_id TEXT,
  server_workspace_id TEXT,
  server_ack_at TEXT,
  server_version TEXT,
  name_dirty INTEGER NOT NULL DEFAULT 0,
  metadata_dirty INTEGER NOT NULL DEFAULT 0,
  cloud_backup_enabled INTEGER NOT NULL DEFAULT 0,
  cloud_account_id TEXT
);

CREATE TABLE IF NOT EXISTS local_sync_events (
  id TEXT PRIMARY KEY,
  workspace_id TEXT,
  user_id TEXT,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  idempotency_key TEXT NOT NULL UNIQUE,
  cloud_account_id TEXT,
  status TEXT NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER,
  last_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_local_sync_events_due ON local_sync_events(status, next_attempt_at, created_at);
CREATE INDEX IF NOT EXISTS idx_local_sync_events_entity ON local_sync_events(entity_type, entity_id, created_at);
CREATE INDEX IF NOT EXISTS idx_local_sync_events_entity_status_updated ON local_sync_events(entity_type, entity_id, status, updated_at);

CREATE TABLE IF NOT EXISTS local_insights (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  agent_type TEXT NOT NULL,
  is_local INTEGER NOT NULL DEFAULT 1,
  content TEXT NOT NULL,
  full_exploration TEXT,
  reasoning TEXT,
  source_workspace_id TEXT,
  source_file_id TEXT,
  parent_node_id TEXT NOT NULL,
  source_run_node_id TEXT,
  validation_results_json TEXT,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  local_updated_at INTEGER NOT NULL,
  server_ack_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_local_insights_workspace_status ON local_insights(workspace_id, status, local_updated_at);
CREATE INDEX IF NOT EXISTS idx_local_insights_parent ON local_insights(workspace_id, parent_node_id);

CREATE TABLE IF NOT EXISTS background_observations (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  source_node_id TEXT NOT NULL,
  source_event_type TEXT NOT NULL,
  summary TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_background_observations_workspace_source ON background_observations(workspace_id, source_node_id, created_at);

CREATE TABLE IF NOT EXISTS insight_candidates (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  parent_node_id TEXT NOT NULL,
  agent_kind TEXT NOT NULL,
  claim TEXT NOT NULL,
  rationale TEXT,
  status TEXT NOT NULL DEFAULT 'seed',
  novelty_score REAL NOT NULL DEFAULT 0.5,
  relevance_score REAL NOT NULL DEFAULT 0.5,
  actionability_score REAL NOT NULL DEFAULT 0.5,
  risk_score REAL NOT NULL DEFAULT 0.5,
  timing_score REAL NOT NULL DEFAULT 0.5,
  confidence REAL NOT NULL DEFAULT 0.5,
  source_run_node_id TEXT,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_insight_candidates_workspace_status ON insight_candidates(workspace_id, status, updated_at);
CREATE INDEX IF NOT EXISTS idx_insight_candidates_parent ON insight_candidates(workspace_id, parent_node_id, status);

CREATE TABLE IF NOT EXISTS insight_explorations (
  id TEXT PRIMARY KEY,
  candidate_id TEXT NOT NULL,
  run_node_id TEXT,
  exploration_type TEXT NOT NULL,
  content_json TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_insight_explorations_candidate ON insight_explorations(candidate_id, created_at);

CREATE TABLE IF NOT EXISTS surfaced_insights (
  id TEXT PRIMARY KEY,
  candidate_id TEXT NOT NULL UNIQUE,
  workspace_id TEXT NOT NULL,
  surface_reason TEXT NOT NULL,
  priority REAL NOT NULL,
  seen_at TEXT,
  acted_at TEXT,
  dismissed_at TEXT,
  promoted_node_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_surfaced_insights_workspace_active ON surfaced_insights(workspace_id, dismissed_at, priority, updated_at);

CREATE TABLE IF NOT EXISTS insight_feedback (
  id TEXT PRIMARY KEY,
  insight_id TEXT NOT NULL,
  action TEXT NOT NULL,
  context_json TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_insight_feedback_insight ON insight_feedback(insight_id, created_at);

CREATE TABLE IF NOT EXISTS local_commits (
  workspace_id TEXT NOT NULL,
  sha TEXT NOT NULL,
  subject TEXT,
  author_name TEXT,
  author_email TEXT,
  authored_at TEXT,
  committed_at TEXT,
  source_kind TEXT NOT NULL DEFAULT 'unknown',
  produced_by_node_id TEXT,
  first_parent_sha TEXT,
  files_changed_count INTEGER,
  total_additions INTEGER,
  total_deletions INTEGER,
  local_updated_at INTEGER NOT NULL,
  server_ack_at TEXT,
  PRIMARY KEY (workspace_id, sha)
);
CREATE INDEX IF NOT EXISTS idx_local_commits_workspace_first_parent ON local_commits(workspace_id, first_parent_sha);
CREATE INDEX IF NOT EXISTS idx_local_commits_workspace_produced_by_node ON local_commits(workspace_id, produced_by_node_id);

CREATE TABLE IF NOT EXISTS local_commit_parents (
  workspace_id TEXT NOT NULL,
  child_sha TEXT NOT NULL,
  parent_sha TEXT NOT NULL,
  parent_index INTEGER NOT NULL,
  local_updated_at INTEGER NOT NULL,
  server_ack_at TEXT,
  PRIMARY KEY (workspace_id, child_sha, parent_index)
);
CREATE INDEX IF NOT EXISTS idx_local_commit_parents_parent ON local_commit_parents(workspace_id, parent_sha);

CREATE TABLE IF NOT EXISTS local_commit_observations (
  workspace_id TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  git_ref TEXT,
  source_kind TEXT NOT NULL DEFAULT 'unknown',
  first_seen_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  server_ack_at TEXT,
  PRIMARY KEY (workspace_id, commit_sha, git_ref, source_kind)
);
)sql";

}  // namespace db::schema
