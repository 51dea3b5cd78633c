// The page's typed bindings to the back end: one function per command, one type per record and the
// typed events. Written at build time from the command registry by qb_generate_bindings; do not edit.
// After a change to a command, a record or an event, copy <build>/generated/bindings.ts over
// web/bindings.ts (the test bindings_match_checked_in_copy compares the two).

interface QuillbayBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<unknown>;
}

function bridge(): QuillbayBridge {
  return (window as unknown as { __QUILLBAY__: QuillbayBridge }).__QUILLBAY__;
}

function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

/** Any JSON value. */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/** A per-call channel the page creates; the back end sends it messages of type T. It travels as the text "__CHANNEL__:{id}". */
export interface Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void;
  toJSON(): string;
}

/** An event as a listener receives it. */
export type EventMessage<T> = { event: string; payload: T };

/** A typed event: listen to it, once, or emit it. */
export interface TypedEvent<T> {
  listen(handler: (event: EventMessage<T>) => void): Promise<() => void>;
  once(handler: (event: EventMessage<T>) => void): Promise<() => void>;
  emit(payload: T): Promise<void>;
}

function typedEvent<T>(name: string): TypedEvent<T> & ((window: { label: string }) => TypedEvent<T>) {
  const make = (target?: string): TypedEvent<T> => ({
    listen: (handler) => bridge().listen(name, handler as (event: { event: string; payload: unknown }) => void),
    once: async (handler) => {
      let done = false;
      let stop: (() => void) | undefined;
      stop = await bridge().listen(name, (event) => {
        if (done) return;
        done = true;
        if (stop) stop();
        handler(event as EventMessage<T>);
      });
      if (done) stop();
      return stop;
    },
    emit: async (payload) => {
      if (target === undefined) await bridge().emit(name, payload);
      else await invoke<null>("plugin:event|emit_to", { target, event: name, payload });
    },
  });
  return Object.assign((window: { label: string }) => make(window.label), make());
}

export const commands = {
  greet(name: string): Promise<string> {
    return invoke("greet", { "name": name });
  },
  appendFrontendLogs(lines: string[]): Promise<null> {
    return invoke("append_frontend_logs", { "lines": lines });
  },
  getLogPaths(): Promise<LogPaths> {
    return invoke("get_log_paths");
  },
  getDiagnosticsLogs(maxLinesPerLog: number | null): Promise<DiagnosticsLogBundle> {
    return invoke("get_diagnostics_logs", { "maxLinesPerLog": maxLinesPerLog });
  },
  exportPerfCaptureBundle(request: PerfCaptureExportRequest): Promise<PerfCaptureExportResult> {
    return invoke("export_perf_capture_bundle", { "request": request });
  },
  createSessionDb(sessionId: string): Promise<string> {
    return invoke("create_session_db", { "sessionId": sessionId });
  },
  recordToolCall(sessionId: string, name: string, parameters: string | null, result: string | null, error: string | null, startedAt: number, completedAt: number): Promise<number> {
    return invoke("record_tool_call", { "sessionId": sessionId, "name": name, "parameters": parameters, "result": result, "error": error, "startedAt": startedAt, "completedAt": completedAt });
  },
  kvSet(sessionId: string, key: string, value: string): Promise<null> {
    return invoke("kv_set", { "sessionId": sessionId, "key": key, "value": value });
  },
  kvGet(sessionId: string, key: string): Promise<string | null> {
    return invoke("kv_get", { "sessionId": sessionId, "key": key });
  },
  saveOrchestrationUserTemplates(templatesJson: string): Promise<null> {
    return invoke("save_orchestration_user_templates", { "templatesJson": templatesJson });
  },
  getOrchestrationUserTemplates(): Promise<string | null> {
    return invoke("get_orchestration_user_templates");
  },
  saveDefaultPromptOverrides(promptsJson: string): Promise<null> {
    return invoke("save_default_prompt_overrides", { "promptsJson": promptsJson });
  },
  getDefaultPromptOverrides(): Promise<string | null> {
    return invoke("get_default_prompt_overrides");
  },
  addMessage(sessionId: string, role: string, content: string, metadata: string | null): Promise<number> {
    return invoke("add_message", { "sessionId": sessionId, "role": role, "content": content, "metadata": metadata });
  },
  updateSessionStatus(sessionId: string, status: string): Promise<null> {
    return invoke("update_session_status", { "sessionId": sessionId, "status": status });
  },
  getSessionSnapshot(sessionId: string): Promise<TelemetrySessionSnapshot | null> {
    return invoke("get_session_snapshot", { "sessionId": sessionId });
  },
  getAgentRunLedger(assistantNodeId: string): Promise<AgentRunLedgerRow | null> {
    return invoke("get_agent_run_ledger", { "assistantNodeId": assistantNodeId });
  },
  replayAgentRunEvents(runId: string, afterSeq: number | null): Promise<AgentRunJournalEvent[]> {
    return invoke("replay_agent_run_events", { "runId": runId, "afterSeq": afterSeq });
  },
  listLocalNodes(workspaceId: string): Promise<LocalNodeRow[]> {
    return invoke("list_local_nodes", { "workspaceId": workspaceId });
  },
  listLocalInsights(workspaceId: string): Promise<LocalInsightRow[]> {
    return invoke("list_local_insights", { "workspaceId": workspaceId });
  },
  listLocalInsightCandidates(workspaceId: string): Promise<LocalInsightCandidateRow[]> {
    return invoke("list_local_insight_candidates", { "workspaceId": workspaceId });
  },
  upsertLocalInsight(workspaceId: string, currentUserId: string, insightId: string, payloadJson: string, mutationId: string | null): Promise<LocalSyncEventRow> {
    return invoke("upsert_local_insight", { "workspaceId": workspaceId, "currentUserId": currentUserId, "insightId": insightId, "payloadJson": payloadJson, "mutationId": mutationId });
  },
  localFirstDismissInsight(workspaceId: string, currentUserId: string, insightId: string): Promise<LocalSyncEventRow> {
    return invoke("local_first_dismiss_insight", { "workspaceId": workspaceId, "currentUserId": currentUserId, "insightId": insightId });
  },
  recordLocalInsightFeedback(workspaceId: string, currentUserId: string, insightId: string, action: string, contextJson: string | null): Promise<null> {
    return invoke("record_local_insight_feedback", { "workspaceId": workspaceId, "currentUserId": currentUserId, "insightId": insightId, "action": action, "contextJson": contextJson });
  },
  hydrateLocalNodesFromServer(workspaceId: string, payloads: string[]): Promise<number> {
    return invoke("hydrate_local_nodes_from_server", { "workspaceId": workspaceId, "payloads": payloads });
  },
  localFirstCreateThreadSession(currentUserId: string, payload: ThreadSessionPayload): Promise<ThreadSessionPayload> {
    return invoke("local_first_create_thread_session", { "currentUserId": currentUserId, "payload": payload });
  },
  convertSubgraphToThread(workspaceId: string, rootNodeId: string, idempotencyKey: string, targetThreadId: string, currentUserId: string): Promise<ConvertSubgraphToThreadResult> {
    return invoke("convert_subgraph_to_thread", { "workspaceId": workspaceId, "rootNodeId": rootNodeId, "idempotencyKey": idempotencyKey, "targetThreadId": targetThreadId, "currentUserId": currentUserId });
  },
  listThreadSessions(workspaceId: string): Promise<ThreadSessionPayload[]> {
    return invoke("list_thread_sessions", { "workspaceId": workspaceId });
  },
  localFirstDeleteThreadSession(currentUserId: string, workspaceId: string, threadId: string): Promise<null> {
    return invoke("local_first_delete_thread_session", { "currentUserId": currentUserId, "workspaceId": workspaceId, "threadId": threadId });
  },
  upsertLocalNode(workspaceId: string, nodeId: string, payload: string): Promise<null> {
    return invoke("upsert_local_node", { "workspaceId": workspaceId, "nodeId": nodeId, "payload": payload });
  },
  localFirstUpdateNodeTags(workspaceId: string, currentUserId: string, nodeId: string, tags: string[], action: string): Promise<string> {
    return invoke("local_first_update_node_tags", { "workspaceId": workspaceId, "currentUserId": currentUserId, "nodeId": nodeId, "tags": tags, "action": action });
  },
  localFirstUpdateNodeHighlight(workspaceId: string, currentUserId: string, nodeId: string, action: string, highlightJson: string): Promise<string> {
    return invoke("local_first_update_node_highlight", { "workspaceId": workspaceId, "currentUserId": currentUserId, "nodeId": nodeId, "action": action, "highlightJson": highlightJson });
  },
  localFirstSetNodeCollapsed(workspaceId: string, currentUserId: string, nodeId: string, collapsed: boolean): Promise<string> {
    return invoke("local_first_set_node_collapsed", { "workspaceId": workspaceId, "currentUserId": currentUserId, "nodeId": nodeId, "collapsed": collapsed });
  },
  importLocalCommits(workspaceId: string, commits: LocalCommitImport[], gitRef: string | null, repoPath: string | null): Promise<number> {
    return invoke("import_local_commits", { "workspaceId": workspaceId, "commits": commits, "gitRef": gitRef, "repoPath": repoPath });
  },
  listLocalCommitGraph(workspaceId: string): Promise<LocalCommitGraphSnapshot> {
    return invoke("list_local_commit_graph", { "workspaceId": workspaceId });
  },
  repairLocalCommitGraph(workspaceId: string, repoPath: string, gitRef: string | null): Promise<number> {
    return invoke("repair_local_commit_graph", { "workspaceId": workspaceId, "repoPath": repoPath, "gitRef": gitRef });
  },
  enqueueLocalCommitGraphSync(workspaceId: string, currentUserId: string, payloadJson: string, mutationId: string | null): Promise<LocalSyncEventRow> {
    return invoke("enqueue_local_commit_graph_sync", { "workspaceId": workspaceId, "currentUserId": currentUserId, "payloadJson": payloadJson, "mutationId": mutationId });
  },
  getLocalIdentity(): Promise<LocalIdentity> {
    return invoke("get_local_identity");
  },
  listLocalWorkspaces(currentUserId: string, activeCloudAccountId: string | null): Promise<LocalWorkspaceRow[]> {
    return invoke("list_local_workspaces", { "currentUserId": currentUserId, "activeCloudAccountId": activeCloudAccountId });
  },
  mergeServerWorkspaces(currentUserId: string, cloudAccountId: string, payloads: string[]): Promise<LocalWorkspaceRow[]> {
    return invoke("merge_server_workspaces", { "currentUserId": currentUserId, "cloudAccountId": cloudAccountId, "payloads": payloads });
  },
  localFirstCreateWorkspace(request: LocalWorkspaceMutationRequest): Promise<LocalWorkspaceRow> {
    return invoke("local_first_create_workspace", { "request": request });
  },
  localFirstRenameWorkspace(workspaceId: string, currentUserId: string, name: string): Promise<LocalWorkspaceRow> {
    return invoke("local_first_rename_workspace", { "workspaceId": workspaceId, "currentUserId": currentUserId, "name": name });
  },
  localFirstReconnectWorkspace(request: LocalWorkspaceMutationRequest): Promise<LocalWorkspaceRow> {
    return invoke("local_first_reconnect_workspace", { "request": request });
  },
  enableWorkspaceCloudBackup(workspaceId: string, currentUserId: string, cloudAccountId: string): Promise<LocalWorkspaceRow> {
    return invoke("enable_workspace_cloud_backup", { "workspaceId": workspaceId, "currentUserId": currentUserId, "cloudAccountId": cloudAccountId });
  },
  localFirstDeleteBranch(workspaceId: string, currentUserId: string, rootNodeId: string): Promise<LocalSyncEventRow> {
    return invoke("local_first_delete_branch", { "workspaceId": workspaceId, "currentUserId": currentUserId, "rootNodeId": rootNodeId });
  },
  localFirstDeleteWorkspace(workspaceId: string, currentUserId: string): Promise<LocalSyncEventRow> {
    return invoke("local_first_delete_workspace", { "workspaceId": workspaceId, "currentUserId": currentUserId });
  },
  listLocalDeletedNodeRoots(workspaceId: string): Promise<LocalDeletedNodeRoot[]> {
    return invoke("list_local_deleted_node_roots", { "workspaceId": workspaceId });
  },
  listLocalDeletedWorkspaceIds(): Promise<string[]> {
    return invoke("list_local_deleted_workspace_ids");
  },
  getCloudSyncCapability(): Promise<CloudSyncCapability> {
    return invoke("get_cloud_sync_capability");
  },
  getNextLocalSyncRetryAt(currentUserId: string, cloudAccountId: string): Promise<number | null> {
    return invoke("get_next_local_sync_retry_at", { "currentUserId": currentUserId, "cloudAccountId": cloudAccountId });
  },
  processLocalSyncEvents(authToken: string, currentUserId: string, cloudAccountId: string, workspaceId: string | null, bootstrapOnly: boolean | null, limit: number | null): Promise<number> {
    return invoke("process_local_sync_events", { "authToken": authToken, "currentUserId": currentUserId, "cloudAccountId": cloudAccountId, "workspaceId": workspaceId, "bootstrapOnly": bootstrapOnly, "limit": limit });
  },
  startAgentRun(intent: StartAgentRunIntent): Promise<StartAgentRunResponse> {
    return invoke("start_agent_run", { "intent": intent });
  },
  launchAgentMessage(request: AgentLaunchRequest): Promise<AgentLaunchResponse> {
    return invoke("launch_agent_message", { "request": request });
  },
  stopAgent(sessionId: string): Promise<null> {
    return invoke("stop_agent", { "sessionId": sessionId });
  },
  steerAgentRun(assistantNodeId: string, content: string, idempotencyKey: string): Promise<null> {
    return invoke("steer_agent_run", { "assistantNodeId": assistantNodeId, "content": content, "idempotencyKey": idempotencyKey });
  },
  getAgentRunState(assistantNodeId: string): Promise<AgentRunStateResponse> {
    return invoke("get_agent_run_state", { "assistantNodeId": assistantNodeId });
  },
  listAgentResourceUsage(): Promise<AgentResourceUsage[]> {
    return invoke("list_agent_resource_usage");
  },
  listLoginProfiles(): Promise<LoginProfile[]> {
    return invoke("list_login_profiles");
  },
  readOpencodeLoginProfileAuth(profileId: string): Promise<string> {
    return invoke("read_opencode_login_profile_auth", { "profileId": profileId });
  },
  upsertLoginProfile(request: UpsertLoginProfileRequest): Promise<LoginProfile> {
    return invoke("upsert_login_profile", { "request": request });
  },
  deleteLoginProfile(profileId: string): Promise<null> {
    return invoke("delete_login_profile", { "profileId": profileId });
  },
  setDefaultLoginProfile(provider: string, profileId: string | null): Promise<LoginProfile[]> {
    return invoke("set_default_login_profile", { "provider": provider, "profileId": profileId });
  },
  listActiveLoginProfileRuns(): Promise<ActiveLoginProfileRun[]> {
    return invoke("list_active_login_profile_runs");
  },
  checkLoginProfileReadiness(profileId: string, providers: string[] | null): Promise<LoginProfile> {
    return invoke("check_login_profile_readiness", { "profileId": profileId, "providers": providers });
  },
  ensureLoginProfileReady(profileId: string): Promise<LoginProfile> {
    return invoke("ensure_login_profile_ready", { "profileId": profileId });
  },
  connectCodexLoginProfile(profileId: string): Promise<CodexLoginStart> {
    return invoke("connect_codex_login_profile", { "profileId": profileId });
  },
  connectClaudeOauthLoginProfile(profileId: string): Promise<ClaudeOAuthLoginStart> {
    return invoke("connect_claude_oauth_login_profile", { "profileId": profileId });
  },
  pollClaudeOauthLoginProfile(profileId: string): Promise<LoginProfile> {
    return invoke("poll_claude_oauth_login_profile", { "profileId": profileId });
  },
  submitClaudeOauthLoginCode(profileId: string, code: string): Promise<LoginProfile> {
    return invoke("submit_claude_oauth_login_code", { "profileId": profileId, "code": code });
  },
  checkAllLoginProfileReadiness(): Promise<LoginProfile[]> {
    return invoke("check_all_login_profile_readiness");
  },
  discoverLoginImportCandidates(): Promise<LoginImportCandidate[]> {
    return invoke("discover_login_import_candidates");
  },
  importDiscoveredLoginProfile(request: ImportLoginCandidateRequest): Promise<LoginProfile> {
    return invoke("import_discovered_login_profile", { "request": request });
  },
  importExistingRuntimeLogin(provider: string, displayName: string): Promise<LoginProfile> {
    return invoke("import_existing_runtime_login", { "provider": provider, "displayName": displayName });
  },
  refreshProviderLimits(provider: string, profileId: string | null): Promise<string> {
    return invoke("refresh_provider_limits", { "provider": provider, "profileId": profileId });
  },
  checkManagedRuntimeDoctor(forceFingerprint: boolean | null): Promise<ManagedRuntimeDoctorEntry[]> {
    return invoke("check_managed_runtime_doctor", { "forceFingerprint": forceFingerprint });
  },
  repairManagedRuntimeComponent(component: string): Promise<ManagedRuntimeDoctorEntry> {
    return invoke("repair_managed_runtime_component", { "component": component });
  },
  getRuntimeModelCatalogs(opencodeProfileId: string | null): Promise<RuntimeModelCatalogCache> {
    return invoke("get_runtime_model_catalogs", { "opencodeProfileId": opencodeProfileId });
  },
  refreshRuntimeModelCatalogs(): Promise<RuntimeModelCatalogRefreshResult> {
    return invoke("refresh_runtime_model_catalogs");
  },
  getAgentSandboxRoot(): Promise<string> {
    return invoke("get_agent_sandbox_root");
  },
  getAgentWorktreeConfig(repoPath: string): Promise<AgentWorktreeConfigStatus> {
    return invoke("get_agent_worktree_config", { "repoPath": repoPath });
  },
  saveAgentWorktreeConfig(repoPath: string, config: AgentWorktreeConfig): Promise<AgentWorktreeConfigStatus> {
    return invoke("save_agent_worktree_config", { "repoPath": repoPath, "config": config });
  },
  listProviderSkills(providers: string[], repoPath: string | null): Promise<ProviderSkill[]> {
    return invoke("list_provider_skills", { "providers": providers, "repoPath": repoPath });
  },
  checkLocalEnvironment(): Promise<LocalEnvironmentStatus> {
    return invoke("check_local_environment");
  },
  attachWorkspace(path: string): Promise<WorkspaceInfo> {
    return invoke("attach_workspace", { "path": path });
  },
  initGitRepo(repoPath: string): Promise<string> {
    return invoke("init_git_repo", { "repoPath": repoPath });
  },
  commitUncommitted(repoPath: string, message: string): Promise<string> {
    return invoke("commit_uncommitted", { "repoPath": repoPath, "message": message });
  },
  createBaseBranch(repoPath: string): Promise<string> {
    return invoke("create_base_branch", { "repoPath": repoPath });
  },
  previewAgentWorktree(repoPath: string, nodeId: string, parentCommit: string): Promise<WorktreeInfo> {
    return invoke("preview_agent_worktree", { "repoPath": repoPath, "nodeId": nodeId, "parentCommit": parentCommit });
  },
  checkoutCommitDetached(repoPath: string, commitSha: string): Promise<string> {
    return invoke("checkout_commit_detached", { "repoPath": repoPath, "commitSha": commitSha });
  },
  /**
   * Whether a branch is currently checked out in a worktree and, if so, whether
   * that worktree has uncommitted changes. Used by the AI-merge UI to gate the
   * "also move <target> to the merged commit" option: it must stay disabled when
   * advancing the branch would require a clean checked-out worktree.
   */
  targetBranchCheckoutStatus(repoPath: string, targetBranch: string): Promise<TargetBranchCheckoutStatus> {
    return invoke("target_branch_checkout_status", { "repoPath": repoPath, "targetBranch": targetBranch });
  },
  diffCommits(repoPath: string, fromCommit: string, toCommit: string, includeContent: boolean): Promise<DiffResult> {
    return invoke("diff_commits", { "repoPath": repoPath, "fromCommit": fromCommit, "toCommit": toCommit, "includeContent": includeContent });
  },
  diffFileBetweenCommits(repoPath: string, fromCommit: string, toCommit: string, filePath: string): Promise<FileDiff> {
    return invoke("diff_file_between_commits", { "repoPath": repoPath, "fromCommit": fromCommit, "toCommit": toCommit, "filePath": filePath });
  },
  showFileAtCommit(repoPath: string, commit: string, filePath: string): Promise<string> {
    return invoke("show_file_at_commit", { "repoPath": repoPath, "commit": commit, "filePath": filePath });
  },
  listFilesAtCommit(repoPath: string, commit: string): Promise<string[]> {
    return invoke("list_files_at_commit", { "repoPath": repoPath, "commit": commit });
  },
  mergePreview(repoPath: string, sourceBranches: string[], targetBranch: string): Promise<GitMergePreview> {
    return invoke("merge_preview", { "repoPath": repoPath, "sourceBranches": sourceBranches, "targetBranch": targetBranch });
  },
  startMergeReview(request: StartMergeReviewRequest): Promise<StartMergeReviewResponse> {
    return invoke("start_merge_review", { "request": request });
  },
  synthesizeMergeResolutions(request: SynthesizeMergeResolutionsRequest): Promise<SynthesizeMergeResolutionsResponse> {
    return invoke("synthesize_merge_resolutions", { "request": request });
  },
  stopMergeReview(runId: string): Promise<null> {
    return invoke("stop_merge_review", { "runId": runId });
  },
  isMergeReviewRunning(runId: string): Promise<boolean> {
    return invoke("is_merge_review_running", { "runId": runId });
  },
  gitMergeApply(repoPath: string, sourceBranches: string[], targetBranch: string, nodeId: string, commitMessage: string, conflictResolutions: ConflictResolution[] | null): Promise<GitMergeResult> {
    return invoke("git_merge_apply", { "repoPath": repoPath, "sourceBranches": sourceBranches, "targetBranch": targetBranch, "nodeId": nodeId, "commitMessage": commitMessage, "conflictResolutions": conflictResolutions });
  },
  gitComputeBlame(repoPath: string, commit: string, filePath: string): Promise<GitBlameResult> {
    return invoke("git_compute_blame", { "repoPath": repoPath, "commit": commit, "filePath": filePath });
  },
  createBranchPointer(repoPath: string, pointerName: string, commitSha: string): Promise<string> {
    return invoke("create_branch_pointer", { "repoPath": repoPath, "pointerName": pointerName, "commitSha": commitSha });
  },
  deleteBranchPointer(repoPath: string, pointerName: string): Promise<null> {
    return invoke("delete_branch_pointer", { "repoPath": repoPath, "pointerName": pointerName });
  },
  moveBranchPointer(repoPath: string, pointerName: string, newCommitSha: string): Promise<null> {
    return invoke("move_branch_pointer", { "repoPath": repoPath, "pointerName": pointerName, "newCommitSha": newCommitSha });
  },
  updateGitRef(repoPath: string, gitRef: string, newCommitSha: string, expectedCurrentSha: string | null): Promise<null> {
    return invoke("update_git_ref", { "repoPath": repoPath, "gitRef": gitRef, "newCommitSha": newCommitSha, "expectedCurrentSha": expectedCurrentSha });
  },
  listBranchPointers(repoPath: string): Promise<BranchPointerInfo[]> {
    return invoke("list_branch_pointers", { "repoPath": repoPath });
  },
  listLocalRefs(repoPath: string): Promise<GitLocalRefInfo[]> {
    return invoke("list_local_refs", { "repoPath": repoPath });
  },
  snapshotGitRefs(repoPath: string, gitRefs: string[]): Promise<GitRefSnapshot> {
    return invoke("snapshot_git_refs", { "repoPath": repoPath, "gitRefs": gitRefs });
  },
  resolveRefTip(repoPath: string, gitRef: string): Promise<string> {
    return invoke("resolve_ref_tip", { "repoPath": repoPath, "gitRef": gitRef });
  },
  resolveCurrentBranchRef(repoPath: string): Promise<string | null> {
    return invoke("resolve_current_branch_ref", { "repoPath": repoPath });
  },
  listMissingCommits(repoPath: string, fromCommit: string | null, toCommit: string, limit: number | null): Promise<GitCommitMetadata[]> {
    return invoke("list_missing_commits", { "repoPath": repoPath, "fromCommit": fromCommit, "toCommit": toCommit, "limit": limit });
  },
  readCommitMetadata(repoPath: string, commitSha: string): Promise<GitCommitMetadata> {
    return invoke("read_commit_metadata", { "repoPath": repoPath, "commitSha": commitSha });
  },
  listAddableCommitCandidates(repoPath: string, baseCommit: string, limit: number | null, knownGraphCommits: string[] | null): Promise<AddableCommitCandidate[]> {
    return invoke("list_addable_commit_candidates", { "repoPath": repoPath, "baseCommit": baseCommit, "limit": limit, "knownGraphCommits": knownGraphCommits });
  },
  listAddableCommitRange(repoPath: string, baseCommit: string, tipCommit: string, limit: number | null): Promise<GitCommitMetadata[]> {
    return invoke("list_addable_commit_range", { "repoPath": repoPath, "baseCommit": baseCommit, "tipCommit": tipCommit, "limit": limit });
  },
  listAllCommits(repoPath: string, limit: number | null, exclusions: string[] | null, excludeDescendantsOf: string | null): Promise<GitCommitMetadata[]> {
    return invoke("list_all_commits", { "repoPath": repoPath, "limit": limit, "exclusions": exclusions, "excludeDescendantsOf": excludeDescendantsOf });
  },
  createTerminalSession(repoPath: string, commitSha: string, cols: number, rows: number, onEvent: Channel<TerminalEvent>): Promise<TerminalSessionInfo> {
    return invoke("create_terminal_session", { "repoPath": repoPath, "commitSha": commitSha, "cols": cols, "rows": rows, "onEvent": onEvent });
  },
  writeTerminalSession(sessionId: string, dataBase64: string): Promise<null> {
    return invoke("write_terminal_session", { "sessionId": sessionId, "dataBase64": dataBase64 });
  },
  resizeTerminalSession(sessionId: string, cols: number, rows: number): Promise<null> {
    return invoke("resize_terminal_session", { "sessionId": sessionId, "cols": cols, "rows": rows });
  },
  acknowledgeTerminalOutput(sessionId: string, sequence: number): Promise<null> {
    return invoke("acknowledge_terminal_output", { "sessionId": sessionId, "sequence": sequence });
  },
  closeTerminalSession(sessionId: string): Promise<null> {
    return invoke("close_terminal_session", { "sessionId": sessionId });
  },
  getAvailableEditors(): Promise<Editor[]> {
    return invoke("get_available_editors");
  },
  setMcpAuthToken(token: string): Promise<null> {
    return invoke("set_mcp_auth_token", { "token": token });
  },
  setMcpWorkspaceId(workspaceId: string): Promise<null> {
    return invoke("set_mcp_workspace_id", { "workspaceId": workspaceId });
  },
  getMcpServerUrl(): Promise<string> {
    return invoke("get_mcp_server_url");
  },
  saveComposerAttachment(workspaceId: string, attachmentId: string, filename: string, dataBase64: string): Promise<SavedComposerAttachment> {
    return invoke("save_composer_attachment", { "workspaceId": workspaceId, "attachmentId": attachmentId, "filename": filename, "dataBase64": dataBase64 });
  },
  ensureAuthCallbackServerStarted(): Promise<string> {
    return invoke("ensure_auth_callback_server_started");
  },
  getAuthCallbackBaseUrl(): Promise<string> {
    return invoke("get_auth_callback_base_url");
  },
  saveQuillbayCloudSession(sessionJson: string): Promise<null> {
    return invoke("save_quillbay_cloud_session", { "sessionJson": sessionJson });
  },
  readQuillbayCloudSession(): Promise<string | null> {
    return invoke("read_quillbay_cloud_session");
  },
  clearQuillbayCloudSession(): Promise<null> {
    return invoke("clear_quillbay_cloud_session");
  },
  readGraphSnapshotCache(workspaceId: string): Promise<string | null> {
    return invoke("read_graph_snapshot_cache", { "workspaceId": workspaceId });
  },
  writeGraphSnapshotCache(workspaceId: string, contents: string): Promise<null> {
    return invoke("write_graph_snapshot_cache", { "workspaceId": workspaceId, "contents": contents });
  },
  deleteGraphSnapshotCache(workspaceId: string): Promise<null> {
    return invoke("delete_graph_snapshot_cache", { "workspaceId": workspaceId });
  },
};

export const events = {
  loginProfilesChanged: typedEvent<LoginProfilesChangedEvent>("login-profiles:changed"),
};

export type ActiveLoginProfileRun = {
  loginProfileId: string;
  runId: string;
  assistantNodeId: string;
  workspaceId: string | null;
  agentType: string | null;
  status: string;
  phase: string;
  updatedAt: number;
};

export type AddableCommitCandidate = {
  sha: string;
  parents: string[];
  subject: string;
  author_name: string | null;
  author_email: string | null;
  authored_at: string | null;
  refs: GitCommitRefLabel[];
  is_head: boolean;
  is_ref_tip: boolean;
  is_known_graph_commit: boolean;
  ahead_count: number;
  rank_group: number;
};

export type AgentLaunchContext = {
  providerThreadStrategy: string;
  providerThreadStrategyRequested: string;
  providerContextRoutingMode: string;
  providerContextRoutingReason: string;
  parentProvider: string | null;
  parentProviderThreadId: string | null;
  parentProviderTurnId: string | null;
  parentProviderLineageId: string | null;
  isBranchFromInterior: boolean;
  quillbayContextAvailableChars: number;
  quillbayContextInjectedChars: number;
};

export type AgentLaunchRequest = {
  requestId: string;
  runId: string;
  workspaceId: string;
  threadId: string | null;
  parentNodeId: string | null;
  contextParentNodeId: string | null;
  baseNodeId: string | null;
  baseCommit: string;
  userNodeId: string;
  assistantNodeId: string;
  userPrompt: string;
  agentType: string;
  model: string | null;
  reasoningEffort: string | null;
  permissionMode: string;
  loginProfileId: string | null;
  agentId: string | null;
  agentName: string | null;
  agentCliArgs: string | null;
  agentPromptFlag: string | null;
  authToken?: string;
  currentUserId: string;
  traceId: string | null;
  contextPolicy: string;
  contextMode: string;
  contextManifest: JsonValue;
  modelCapabilities: JsonValue;
  threadTitleMode: string | null;
  userNode: JsonValue;
  assistantNode: JsonValue;
};

export type AgentLaunchResponse = {
  runId: string;
  userNodeId: string;
  assistantNodeId: string;
  worktreePath: string | null;
  branchName: string | null;
  pid: number | null;
  initialStatus: string;
  existing: boolean;
  launchContext: AgentLaunchContext;
};

export type AgentResourceUsage = {
  assistantNodeId: string;
  rootPid: number;
  processCount: number;
  cpuPercent: number;
  memoryBytes: number;
  sampledAt: number;
};

export type AgentRunContext = {
  runId: string;
  executionData: JsonValue;
  gitBranchName: string | null;
  repoPath: string | null;
  parentCommit: string | null;
  authorName: string | null;
  promptFallback: string | null;
  authUserId: string | null;
};

export type AgentRunJournalEvent = {
  runId: string;
  assistantNodeId: string;
  seq: number;
  eventType: string;
  status: string | null;
  phase: string | null;
  payload: string;
  timestamp: number;
};

export type AgentRunLedgerRow = {
  runId: string;
  userNodeId: string | null;
  assistantNodeId: string;
  workspaceId: string | null;
  repoPath: string | null;
  worktreePath: string | null;
  branchName: string | null;
  parentCommit: string | null;
  pid: number | null;
  agentType: string | null;
  status: string;
  phase: string;
  lastSeq: number;
  startedAt: number;
  updatedAt: number;
  terminalStatus: string | null;
  finalizeAttemptCount: number;
  cleanupAttemptCount: number;
  serverStartPersisted: boolean;
  serverFinalPersisted: boolean;
  outputCommitSha: string | null;
  failureReason: string | null;
  needsUserActionReason: string | null;
  cleanupCompleted: boolean;
  loginProfileId: string | null;
};

export type AgentRunStateResponse = {
  ledger: AgentRunLedgerRow | null;
  running: boolean;
  pid: number | null;
};

export type AgentWorktreeConfig = {
  dependencyLinkDirs: string[];
  copyEnvFiles: boolean;
  envFilePatterns: string[];
  commitExcludePatterns: string[];
  blockDependencyMutationCommands: boolean;
};

export type AgentWorktreeConfigStatus = {
  config: AgentWorktreeConfig;
  configPath: string;
  source: string;
};

export type BranchPointerInfo = {
  name: string;
  commit_sha: string;
  git_ref: string;
};

export type ClaudeOAuthLoginStart = {
  profileId: string;
  loginUrl: string;
};

export type CliToolStatus = {
  installed: boolean;
  version: string | null;
  error: string | null;
};

export type CloudSyncCapability = {
  available: boolean;
  unavailableReason: string | null;
};

export type CodexLoginStart = {
  profileId: string;
  deviceUrl: string;
  deviceCode: string;
};

/**
 * User-provided resolution for a conflict.
 */
export type ConflictResolution = {
  path: string;
  action: ResolutionAction;
  content: string | null;
  sourceCommit?: string | null;
};

export type ConvertSubgraphToThreadResult = {
  thread: ThreadSessionPayload;
  conversionId: string;
  rootNodeId: string;
  sourceThreadId: string | null;
  targetThreadId: string;
  originalParentId: string;
  movedNodeIds: string[];
};

export type DiagnosticsLogBundle = {
  logPaths: LogPaths;
  frontendExcerpt: string;
  backendExcerpt: string;
  metricKitExcerpt: string;
  metricKitDiagnosticFiles: string[];
  maxLinesPerLog: number;
};

/**
 * A hunk in a unified diff.
 */
export type DiffHunk = {
  old_start: number;
  old_lines: number;
  new_start: number;
  new_lines: number;
  content: string;
};

/**
 * Relationship between two nodes in the tree.
 */
export type DiffRelationship = "parent-child" | "ancestor-descendant" | "siblings" | "unrelated";

/**
 * Result of comparing two nodes.
 */
export type DiffResult = {
  from_node: string;
  to_node: string;
  common_ancestor: string | null;
  relationship: DiffRelationship;
  files: FileDiff[];
  stats: DiffStats;
};

/**
 * Statistics for a diff operation.
 */
export type DiffStats = {
  files_added: number;
  files_modified: number;
  files_deleted: number;
  total_additions: number;
  total_deletions: number;
};

export type Editor = {
  name: string;
  command: string;
  icon_key: string;
};

/**
 * Diff information for a single file.
 */
export type FileDiff = {
  path: string;
  status: FileStatus;
  old_path: string | null;
  additions: number;
  deletions: number;
  hunks: DiffHunk[] | null;
  is_binary: boolean;
  size: number | null;
  truncated: boolean | null;
};

/**
 * Status of a file in a diff.
 */
export type FileStatus = "added" | "modified" | "deleted" | "renamed" | "unchanged";

export type GitBlameEntry = {
  line_start: number;
  line_end: number;
  content: string;
  author_node_id: string;
  is_base: boolean;
};

export type GitBlameResult = {
  node_id: string;
  file_path: string;
  total_lines: number;
  entries: GitBlameEntry[];
  file_hash: string | null;
  is_binary: boolean;
  file_exists: boolean;
  warnings: string[];
};

export type GitCommitMetadata = {
  sha: string;
  parents: string[];
  subject: string;
  author_name: string | null;
  author_email: string | null;
  authored_at: string | null;
  files_changed_count: number | null;
  total_additions: number | null;
  total_deletions: number | null;
};

export type GitCommitRefLabel = {
  git_ref: string;
  short_name: string;
  kind: string;
  is_current_branch: boolean;
};

export type GitLocalRefInfo = {
  git_ref: string;
  short_name: string;
  commit_sha: string;
  committed_at: string | null;
};

export type GitMergePreview = {
  has_conflicts: boolean;
  conflicted_files: string[];
  auto_mergeable_files: string[];
  merge_tree_sha: string | null;
  base_commit: string;
};

export type GitMergeResult = {
  status: string;
  commit_sha: string | null;
  conflicts: string[];
  merge_worktree_path: string | null;
  message: string | null;
};

export type GitRefSnapshot = {
  head_sha: string | null;
  current_branch_ref: string | null;
  refs: GitRefTipInfo[];
};

export type GitRefTipInfo = {
  git_ref: string;
  commit_sha: string | null;
  error: string | null;
};

export type ImportLoginCandidateRequest = {
  candidateId: string;
  displayName: string | null;
  makeDefault: boolean | null;
};

export type LocalCommitGraphSnapshot = {
  commits: LocalCommitRow[];
  commitParents: LocalCommitParentRow[];
  commitObservations: LocalCommitObservationRow[];
};

export type LocalCommitImport = {
  sha: string;
  parents: string[];
  subject: string | null;
  authorName: string | null;
  authorEmail: string | null;
  authoredAt: string | null;
  committedAt: string | null;
  sourceKind: string | null;
  producedByNodeId: string | null;
  filesChangedCount: number | null;
  totalAdditions: number | null;
  totalDeletions: number | null;
};

export type LocalCommitObservationRow = {
  commitSha: string;
  gitRef: string | null;
  sourceKind: string;
  firstSeenAt: string;
  lastSeenAt: string;
};

export type LocalCommitParentRow = {
  childSha: string;
  parentSha: string;
  parentIndex: number;
};

export type LocalCommitRow = {
  sha: string;
  subject: string | null;
  authorName: string | null;
  authorEmail: string | null;
  authoredAt: string | null;
  committedAt: string | null;
  sourceKind: string;
  producedByNodeId: string | null;
  firstParentSha: string | null;
  filesChangedCount: number | null;
  totalAdditions: number | null;
  totalDeletions: number | null;
};

export type LocalDeletedNodeRoot = {
  workspaceId: string;
  nodeId: string;
  deletedAt: number;
};

export type LocalEnvironmentStatus = {
  git: CliToolStatus;
  codex: CliToolStatus;
  codex_auth: CliToolStatus;
  claude: CliToolStatus;
  claude_auth: CliToolStatus;
};

export type LocalIdentity = {
  localUserId: string;
  localDeviceId: string;
};

export type LocalInsightCandidateRow = {
  candidateId: string;
  workspaceId: string;
  parentNodeId: string;
  agentKind: string;
  claim: string;
  rationale: string | null;
  status: string;
  noveltyScore: number;
  relevanceScore: number;
  actionabilityScore: number;
  riskScore: number;
  timingScore: number;
  confidence: number;
  priority: number | null;
  surfaceReason: string | null;
  surfacedInsightId: string | null;
  sourceRunNodeId: string | null;
  explorationJson: string | null;
  payload: string;
  createdAt: string;
  updatedAt: string;
};

export type LocalInsightRow = {
  insightId: string;
  workspaceId: string;
  payload: string;
  syncStatus: string;
  createdAt: string;
  updatedAt: string;
  serverAckAt: number | null;
  retryAttempt: number;
  nextRetryAt: number | null;
  lastUploadError: string | null;
};

export type LocalNodeRow = {
  nodeId: string;
  workspaceId: string;
  controlledByNodeId: string | null;
  payload: string;
  syncStatus: string;
  finalizedAt: number;
  serverAckAt: number | null;
  retryAttempt: number;
  nextRetryAt: number | null;
  lastUploadError: string | null;
};

export type LocalSyncEventRow = {
  id: string;
  workspaceId: string | null;
  userId: string | null;
  cloudAccountId: string | null;
  entityType: string;
  entityId: string;
  eventType: string;
  payloadJson: string;
  idempotencyKey: string;
  status: string;
  attemptCount: number;
  nextAttemptAt: number | null;
  lastError: string | null;
  createdAt: number;
  updatedAt: number;
};

export type LocalWorkspaceMutationRequest = {
  workspaceId: string;
  currentUserId: string;
  name: string | null;
  localRepoPath: string | null;
  baseCommitSha: string | null;
  repoFingerprint: string | null;
  mutationId: string | null;
};

export type LocalWorkspaceRow = {
  id: string;
  name: string;
  userId: string;
  localRepoPath: string | null;
  folderPath: string | null;
  repoPath: string | null;
  baseCommitSha: string | null;
  connectionStatus: string;
  syncStatus: string;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  localUpdatedAt: number;
  serverWorkspaceId: string | null;
  serverVersion: string | null;
  nameDirty: boolean;
  metadataDirty: boolean;
  cloudBackupEnabled: boolean;
  cloudAccountId: string | null;
};

export type LogPaths = {
  log_dir: string;
  frontend_log: string;
  backend_log: string;
};

export type LoginImportCandidate = {
  id: string;
  provider: string;
  displayName: string;
  authType: string;
  sourceKind: string;
  sourceLabel: string;
  redactedHint: string | null;
  importable: boolean;
};

export type LoginProfile = {
  id: string;
  provider: string;
  displayName: string;
  authType: string;
  redactedHint: string | null;
  config: JsonValue;
  status: string;
  statusMessage: string | null;
  planType: string | null;
  isDefault: boolean;
  createdAt: number;
  updatedAt: number;
  lastCheckedAt: number | null;
};

export type LoginProfilesChangedEvent = {
  profileId: string;
  status: string;
};

export type ManagedRuntimeDoctorEntry = {
  component: string;
  label: string;
  pinnedVersion: string;
  status: string;
  installDir: string | null;
  downloadable: boolean;
  detail: string;
};

export type MergeReviewFileInput = {
  path: string;
  group: string;
};

export type MergeReviewIssueInput = {
  id: string;
  title: string;
  summary: string;
  riskLevel: string;
  rationale: string;
  affectedFiles: string[];
  options: MergeReviewIssueOptionInput[];
};

export type MergeReviewIssueOptionInput = {
  id: string;
  label: string;
  kind: string;
  sourceCommit: string | null;
  sourceLabel: string | null;
  description: string | null;
};

export type MergeReviewIssueSelectionInput = {
  issueId: string;
  optionId: string;
};

export type PerfCaptureExportRequest = {
  session: PerfCaptureExportSession;
  stoppedAt: string;
  startedAtMs: number;
  stoppedAtMs: number;
  perfEvents: JsonValue[];
  sendFlowReport: JsonValue;
};

export type PerfCaptureExportResult = {
  exportDir: string;
  files: string[];
};

export type PerfCaptureExportSession = {
  id: string;
  label: string;
  startedAt: string;
};

export type ProviderSkill = {
  id: string;
  name: string;
  description: string;
  provider: string;
  source: string;
  path: string;
};

/**
 * How to resolve a conflict.
 */
export type ResolutionAction = "source" | "target" | "base" | "manual";

export type RuntimeModelCatalogCache = {
  supported: RuntimeModelCatalogSnapshot[];
  opencodeAccessible: RuntimeModelCatalogSnapshot | null;
  staleProviders: string[];
};

export type RuntimeModelCatalogRecord = {
  provider: string;
  canonicalModelId: string;
  cliModelId: string;
  name: string;
  description: string;
  supportedReasoningEfforts: string[];
  defaultReasoningEffort: string | null;
  inputModalities: string[];
  outputModalities: string[];
  hidden: boolean;
  isDefault: boolean | null;
  status: string | null;
  isFree: boolean | null;
  sourceVersion: string | null;
  checkedAt: number;
  upstreamProviderId: string | null;
  providerName: string | null;
  reasoning: boolean | null;
  attachment: boolean | null;
  toolCall: boolean | null;
  contextWindow: number | null;
  maxOutputTokens: number | null;
  releaseDate: string | null;
};

export type RuntimeModelCatalogRefreshFailure = {
  provider: string;
  message: string;
};

export type RuntimeModelCatalogRefreshResult = {
  cache: RuntimeModelCatalogCache;
  failures: RuntimeModelCatalogRefreshFailure[];
};

export type RuntimeModelCatalogSnapshot = {
  provider: string;
  scope: string;
  profileId: string | null;
  sourceVersion: string | null;
  checkedAt: number;
  models: RuntimeModelCatalogRecord[];
};

export type SavedComposerAttachment = {
  path: string;
  size_bytes: number;
};

export type StartAgentRunIntent = {
  runId: string;
  assistantNodeId: string;
  workspaceId: string | null;
  repoPath: string;
  parentCommit: string;
  agentType: string;
  args: string[];
  authToken: string;
  currentUserId: string;
  traceId: string | null;
  runContext: AgentRunContext;
  loginProfileId: string | null;
};

export type StartAgentRunResponse = {
  runId: string;
  assistantNodeId: string;
  worktreePath: string;
  branchName: string;
  pid: number | null;
  initialStatus: string;
};

export type StartMergeReviewRequest = {
  repoPath: string;
  targetCommit: string;
  sourceCommits: string[];
  files: MergeReviewFileInput[];
  sourceLabels: { [key: string]: string } | null;
  agentType: string;
  agentName: string | null;
  cliArgs: string | null;
  promptFlag: string | null;
  selectedModelId: string | null;
};

export type StartMergeReviewResponse = {
  runId: string;
};

export type SynthesizeMergeResolutionsRequest = {
  runId: string | null;
  repoPath: string;
  targetCommit: string;
  sourceCommits: string[];
  files: MergeReviewFileInput[];
  sourceLabels: { [key: string]: string } | null;
  issues: MergeReviewIssueInput[];
  selections: MergeReviewIssueSelectionInput[];
  agentType: string;
  agentName: string | null;
  cliArgs: string | null;
  promptFlag: string | null;
  selectedModelId: string | null;
};

export type SynthesizeMergeResolutionsResponse = {
  summaryText: string;
  resolutions: ConflictResolution[];
};

export type TargetBranchCheckoutStatus = {
  checked_out: boolean;
  dirty: boolean;
};

export type TelemetryEventRow = {
  eventType: string;
  data: string;
  timestamp: number;
};

export type TelemetrySessionSnapshot = {
  sessionId: string;
  status: string;
  createdAt: number;
  completedAt: number | null;
  worktreePath: string | null;
  repoPath: string | null;
  events: TelemetryEventRow[];
};

export type TerminalEvent =
  | {
      type: "output";
      sequence: number;
      data_base64: string;
      byte_length: number;
    }
  | {
      type: "exit";
      exit_code: number | null;
      signal: string | null;
      worktree_disposition: string;
      cleanup_message: string | null;
    };

export type TerminalSessionInfo = {
  sessionId: string;
  repoPath: string;
  commitSha: string;
  worktreePath: string;
  processId: number | null;
  reusedWorktree: boolean;
};

export type ThreadSessionPayload = {
  id: string;
  workspaceId: string;
  title: string | null;
  status: string;
  createdAt: string | null;
  updatedAt: string | null;
  baseCommitSha: string | null;
  firstMessageId: string | null;
  parentThreadId: string | null;
  source: string;
  anchorNodeId: string | null;
};

export type UpsertLoginProfileRequest = {
  id: string | null;
  provider: string;
  displayName: string;
  authType: string;
  secret: string | null;
  config: JsonValue;
  makeDefault: boolean | null;
};

export type WorkspaceInfo = {
  repo_path: string;
  base_commit: string | null;
  needs_git_init: boolean;
  has_uncommitted_changes: boolean;
  changed_files: string[];
};

export type WorktreeInfo = {
  node_id: string;
  worktree_path: string;
  branch_name: string;
  parent_commit: string;
};
