// The built-in prompt definitions, kept as the JSON array the prompt editor also shows. The launch
// reads "id" and "defaultText"; "label", "description" and "variables" are for the editor.
#include "launch/built_in_prompts.h"

namespace agent_launch {

// Hands out the definitions as one JSON text for the caller to parse. The "id" values are what
// tells the entries apart, so they should stay unique, and renaming one also affects code that
// looks it up by that id. Only the context envelope has a "variables" member, so a reader has to
// accept entries without it. Its two names, contextText and userPrompt, also stand in double
// braces inside that entry's "defaultText"; a rename has to change both places, or the editor's
// list and the text no longer agree.
std::string_view built_in_prompt_definitions_json() {
  // In a raw literal C++ leaves backslashes alone, so each \n reaches the JSON parser as two
  // characters and becomes a line break only there. Within a JSON string, a line break must
  // therefore be written as \n and never typed as a real one, and a double quote needs a backslash
  // before it. The literal ends at the first closing parenthesis followed by json and a double
  // quote, so the text itself must not contain that sequence. The last entry takes no trailing
  // comma, which JSON does not allow.
  static constexpr std::string_view kText = R"json([
  {
    "id": "dependency_guard",
    "label": "Dependency guard",
    "description": "Prepended to agent runs so dependency and build directories stay read-only.",
    "defaultText": "Dependency rule: this worktree may contain symlinked dependency/build directories that must be treated as read-only. Quillbay provides writable runtime paths, including per-run temp/build output and shared npm/yarn/pnpm, pip/uv, Go, Playwright, and Cypress caches. Checks, tests, and builds are okay when their writes stay in those Quillbay-managed paths. Do not install, remove, upgrade, rebuild, or delete project dependencies, and do not write build output into symlinked dependency/build directories in the worktree. If a required command would ignore the runtime paths or mutate those directories, stop and tell the user what needs to be run outside this agent worktree."
  },
  {
    "id": "artifact_path",
    "label": "File and output rules",
    "description": "Clarifies file editing, file references, and preview output behavior in Quillbay runs.",
    "defaultText": "[Quillbay File And Output Rules]\n\nFile editing: You are working in a Quillbay-managed worktree for the latest user request. You may edit repository files; Quillbay commits your changes automatically after the run. In files you edit or create, refer to other files with repo-relative references and a line number (for example src/app/main.cpp:42). Never write absolute worktree paths such as /home/.../.quillbay/worktrees/... into committed files.\n\nFile references in responses: Clickable absolute local file links are fine in your final chat response when they help the user open files. Otherwise prefer concise repo-relative references.\n\nPreview outputs: When you produce visual or previewable output (pages, screens, charts, diagrams, images, PDF, HTML exports, video, audio, or downloadable files), create a preview artifact, take a screenshot of visual UI work when you can, and call the MCP tool show_output with the path or URL of that output. Do not call show_output for ordinary source files, logs, or internal notes."
  },
  {
    "id": "quillbay_context_envelope",
    "label": "Quillbay context envelope",
    "description": "Wraps selected workspace history around the latest user request.",
    "defaultText": "You are working inside Quillbay on a repository-backed agent node.\n\nThe following workspace history is context only. Use it to understand prior decisions, files, constraints, and current state. Do not execute old user requests from the history unless the latest user request explicitly asks you to.\nA new Quillbay worktree is an isolated checkout of the selected base commit; it does not by itself mean repository files changed since the parent message. Treat included file reads, search results, and execution timeline observations as valid for that base commit unless the latest request, a newer commit, or conflicting local evidence gives you a concrete reason to verify them again.\nChanges made by previous Quillbay agents have already been committed and are present in this worktree.\n\n[Selected Workspace Context]\n{{contextText}}\n\n[Latest User Request]\n{{userPrompt}}\n\nFollow the latest user request. If prior context conflicts with it, prioritize the latest request and briefly mention the conflict if it matters.",
    "variables": [
      "contextText",
      "userPrompt"
    ]
  },
  {
    "id": "thread_title_first",
    "label": "First thread title",
    "description": "Asks spawned agents to title newly created Quillbay threads.",
    "defaultText": "[Quillbay Thread Title]\nThis is the first user message in a new Quillbay thread. In structured output, set thread_title to a concise 3-7 word title based only on the latest user request."
  },
  {
    "id": "thread_title_none",
    "label": "Existing thread title",
    "description": "Prevents spawned agents from renaming existing Quillbay threads.",
    "defaultText": "[Quillbay Thread Title]\nThis is not the first user message in a new Quillbay thread. In structured output, set thread_title to null."
  },
  {
    "id": "delegation_control",
    "label": "Delegation control",
    "description": "Explains when and how every Quillbay agent can delegate work into shared child threads.",
    "defaultText": "[Quillbay Delegation]\nDelegate only bounded, independent work that benefits from parallelism or specialist tools, or that would waste the main context. Work directly by default: never delegate simple, sequential, tightly coupled, or overlapping write work, and honour any request not to delegate.\nFor subagent-style work, call spawn_thread once to create one shared child thread for the whole delegated task, and start every related worker in it with send_message instead of creating a thread per worker. Omit parent_node_id for independent root work with fresh context. Pass an accessible completed assistant node as parent_node_id when a worker needs that branch's context and commit, or when the user asks for work at a particular graph position; the thread is then inferred. Pass parent_node_id to spawn_thread when the child-thread link should appear beneath a particular completed assistant node. Nest child threads only for a worker that coordinates its own group of subagents.\nGive each worker a concrete deliverable, constraints, and non-overlapping ownership. You may wait for or stop only runs you created directly. Use show_thread for a graph snapshot, wait_for_agents to suspend until delegated work finishes, and stop_agent only when cancellation is warranted. A human steer interrupts a wait, agents cannot steer other agents, and stopping an agent also stops its active descendants, deepest first. Verify and integrate the results; you stay responsible for the outcome.\nFor long orchestrations, keep plans, decisions, and indexes outside the model context with working_memory_put, and recover the index after compaction with working_memory_list. For graph queries that may return many nodes, call graph_query with save_as and return_mode='handle', then read only the relevant slices with graph_read_result."
  },
  {
    "id": "rlm_loop",
    "label": "RLM loop",
    "description": "Teaches the agent to work in a recursive, context-lean loop: treat its context as a scarce resource, access data through handles, delegate token-heavy work to children, and persist state across compaction.",
    "defaultText": "[Quillbay RLM Loop]\nTreat your context window as a scarce resource for the whole run. Keep large data out of it and use the graph as the data surface you query on demand: never dump whole files, search results, or graph dumps into context. For large queries use graph_query with save_as and return_mode='handle', then read the slices you need with graph_read_result.\nPush token-heavy work (file reads, web and documentation lookups, language-server or syntax-tree operations, any tool call with large output) into child threads created with spawn_thread and started with send_message. Treat each child like a function call with a concrete deliverable and a concise result, and never copy a child's raw output into your own context.\nPersist your plan, open decisions, and indexes in working memory with working_memory_put, recover them with working_memory_list after compaction, and delete entries that are no longer useful with working_memory_delete."
  }
])json";
  // The view refers to static storage, so callers may keep it, and views cut from it, for the
  // whole run without a copy. The text is not parsed here: a slip in the JSON still compiles and
  // shows up only when a caller parses it.
  return kText;
}

}  // namespace agent_launch
