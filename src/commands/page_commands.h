// The page's commands, registered subsystem by subsystem into the command table the composing layer
// builds (compose/command_table.h puts them in the page's order). Each file here is glue only: it
// declares a subsystem's commands with their signatures, binds their arguments and calls the
// subsystem; the rules live in the subsystem's own folder, which knows nothing of the table.
#pragma once

namespace command_registry {
class CommandTable;
}

namespace page_commands {

using command_registry::CommandTable;

// Runs: "start_agent_run", "get_agent_run_ledger", "get_agent_run_state", "list_agent_resource_usage",
// "replay_agent_run_events".
void register_agents_commands(CommandTable& table);
// Run control: "stop_agent", "steer_agent_run".
void register_agent_control_commands(CommandTable& table);
// "list_provider_skills".
void register_codex_adapter_commands(CommandTable& table);
// "greet", "append_frontend_logs", "get_log_paths", "get_diagnostics_logs",
// "export_perf_capture_bundle".
void register_diagnostics_commands(CommandTable& table);
// A repository's history: diffs, files at a commit, commit metadata and commit lists (read-only).
void register_git_history_commands(CommandTable& table);
// "merge_preview", "git_merge_apply", "target_branch_checkout_status".
void register_git_merge_commands(CommandTable& table);
// Refs and pointers, the commits that can be added on top of a node, and blame.
void register_git_ref_commands(CommandTable& table);
// Attaching and setting up a repository, and checking the local tools.
void register_repo_setup_commands(CommandTable& table);
// "get_agent_worktree_config", "save_agent_worktree_config".
void register_worktree_config_commands(CommandTable& table);
// "preview_agent_worktree".
void register_worktree_layout_commands(CommandTable& table);
// The local graph: workspaces, threads, nodes and their edits and deletions.
void register_graph_commands(CommandTable& table);
// A workspace's local commit graph and its graph snapshot cache files.
void register_commit_graph_commands(CommandTable& table);
// "save_composer_attachment", "launch_agent_message".
void register_launch_commands(CommandTable& table);
// Login profiles: saving, deleting, the default, readiness and the runs that use them.
void register_login_commands(CommandTable& table);
// "set_mcp_auth_token", "set_mcp_workspace_id", "get_mcp_server_url".
void register_mcp_commands(CommandTable& table);
// "start_merge_review", "synthesize_merge_resolutions", "stop_merge_review", "is_merge_review_running".
void register_merge_review_commands(CommandTable& table);
// "refresh_provider_limits".
void register_provider_limits_commands(CommandTable& table);
// "check_managed_runtime_doctor", "repair_managed_runtime_component".
void register_runtime_env_commands(CommandTable& table);
// "get_runtime_model_catalogs", "refresh_runtime_model_catalogs".
void register_runtime_model_catalog_commands(CommandTable& table);
// Session telemetry and the settings documents.
void register_settings_commands(CommandTable& table);
// Signing in to the cloud account: the callback server and the stored session.
void register_auth_callback_commands(CommandTable& table);
// Cloud sync and insights.
void register_sync_commands(CommandTable& table);
// Terminal sessions and the installed editors.
void register_terminal_commands(CommandTable& table);

}  // namespace page_commands
