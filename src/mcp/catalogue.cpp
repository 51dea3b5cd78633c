/*
 * Holds one static table of tool descriptions and derives both the "tools/list" answer and the
 * name lookup from it, so the two cannot drift apart. For the list, tool_catalogue turns each
 * table entry into JSON through tool_entry, property_schema and strings, and handle_tools_list
 * wraps the result in a response. For a call, routed_tool compares the requested name with the
 * names that catalogue_tool_names copies out of the same table. Both derived forms are built on
 * first use and then kept unchanged for the life of the process.
 */
#include "mcp/catalogue.h"

#include <array>
#include <vector>

namespace mcp {

using common::Json;

namespace {

// Shared by the tools that let a caller pick another workspace. graph_locate has its own wording
// for the same argument, so an edit here does not reach it.
constexpr std::string_view kWorkspaceOverride = "OPTIONAL: Auto-detected from context. Only pass if querying a different workspace.";

// One argument of a tool. An empty type or description is left out of the schema.
struct Property {
  // Becomes the key under "properties", so it must be unique within its tool: a second property of
  // the same name would overwrite the first.
  std::string_view name;
  // A JSON Schema type name. The "value" argument of working_memory_put leaves it empty, so its
  // schema names no type and lets any JSON value through.
  std::string_view type;
  std::string_view description;
  // The texts the argument may take, written out as "enum". Entries are filled in by position, so
  // an array argument without such a list still needs an empty {} here before its items type, as
  // "assistant_node_ids" shows.
  std::vector<std::string_view> enum_values = {};
  // The type of an array's elements: "string" gives "items": {"type": "string"}. It means
  // something only when the type above is "array", which nothing here checks.
  std::string_view items_type = {};
};

// One tool as the list shows it. The views point at string literals, so they stay valid for the
// whole run; text built at run time would need an owner that lives as long. The table's size is
// written out by hand: an extra entry does not compile until the size is raised, but a removed one
// compiles and leaves a tool with an empty name at the end, so change the two together.
struct Tool {
  std::string_view name;
  std::string_view description;
  // Names from the properties below, spelled exactly alike. The compiler does not compare them, so
  // a renamed argument has to be changed in both places.
  std::vector<std::string_view> required;
  std::vector<Property> properties;
};

// The catalogue in list order; arguments in their definition order (the wire sorts them).
const std::array<Tool, 22> kTools = {{
    {"list_prompt_templates",
     "List prompt templates available to the current agent. Use this to discover #template labels before sending "
     "delegated work.",
     {},
     {{"kind", "string", "Optional filter: node or orchestration"}}},
    {"get_prompt_template",
     "Read one prompt template by id or #label before composing an agent message from a #template mention.",
     {"template_id"},
     {{"template_id", "string", "Template id or label, for example #planner or @planner"}}},
    {"spawn_thread",
     "Create one empty child thread as a shared workspace for a delegated task. Optionally anchor its link beneath any "
     "accessible completed assistant node; otherwise Quillbay anchors it beneath the caller. Reuse the returned "
     "threadId for related send_message calls.",
     {},
     {{"title", "string", "Optional title for the new child thread."},
      {"parent_node_id", "string",
       "Optional accessible completed assistant node beneath which to place the child-thread link."}}},
    {"send_message",
     "Create and start an agent message in an Quillbay thread. Omit parent_node_id to place it at the thread root with "
     "fresh context; provide any accessible completed assistant node to branch with that node's context and commit. "
     "Quillbay infers the target thread from parent_node_id.",
     {"message"},
     {{"message", "string", ""},
      {"thread_id", "string",
       "Defaults to the parent node's thread when parent_node_id is present, otherwise the current thread."},
      {"parent_node_id", "string", "Optional accessible completed assistant node. Its thread is inferred automatically."},
      {"agent_type", "string", "", {"codex", "claude", "opencode"}},
      {"model", "string", "Quillbay runtime model id. Required when switching providers."},
      {"reasoning_effort", "string", "Optional provider effort or OpenCode variant."}}},
    {"wait_for_agents",
     "Suspend until selected assistant runs created directly by the caller satisfy the requested condition. Quillbay "
     "wakes this call from lifecycle events; a human steer of the waiting caller interrupts it.",
     {"assistant_node_ids"},
     {{"assistant_node_ids", "array", "", {}, "string"},
      {"condition", "string", "", {"all_done", "any_done", "any_failed"}}}},
    {"show_thread",
     "Show a compact hierarchical view of a thread using user-message previews and assistant labels, statuses, and "
     "node IDs.",
     {},
     {{"thread_id", "string", "Defaults to the current thread."}}},
    {"stop_agent",
     "Stop an assistant run created directly by the caller. Quillbay automatically stops that run's active "
     "descendants, deepest first, before stopping the requested agent.",
     {"assistant_node_id", "reason"},
     {{"assistant_node_id", "string", ""}, {"reason", "string", ""}}},
    {"show_output",
     "Show a previewable output file, screenshot, generated image, PDF, HTML export, video, audio, or other result "
     "alongside the current assistant response.",
     {},
     {{"node_id", "string",
       "Optional internal override. Omit during normal agent runs; Quillbay infers the current assistant node."},
      {"id", "string", "Optional stable artifact id. Quillbay generates one when omitted."},
      {"title", "string", ""},
      {"caption", "string", ""},
      {"filename", "string", ""},
      {"kind", "string", "image, screenshot, pdf, html, text, video, audio, or file"},
      {"mime_type", "string", ""},
      {"path", "string", "Local filesystem path to an artifact file produced by the agent."},
      {"url", "string", "Renderable URL or data URL for the artifact."},
      {"thumbnail_url", "string", ""},
      {"width", "number", ""},
      {"height", "number", ""},
      {"size_bytes", "number", ""},
      {"isPrimary", "boolean", ""},
      {"public_safe", "boolean", "Whether this artifact may be included in public share payloads. Defaults to false."},
      {"source", "string", ""},
      {"source_commit_sha", "string", ""}}},
    {"get_graph_overview",
     "Get a visual overview of the current workspace node graph with thread and branch statistics. The workspace_id is "
     "auto-detected from current context; do not pass it unless querying a different workspace.",
     {},
     {{"workspace_id", "string", kWorkspaceOverride}}},
    {"graph_locate",
     "Locate a node in the current graph. Returns depth, parent, path, siblings, children, agent, and status details.",
     {"node_id"},
     {{"node_id", "string", "The current node ID"}, {"workspace_id", "string", "The workspace ID"}}},
    {"graph_query",
     "Search and filter graph nodes. The workspace_id is auto-detected from current context; do not pass it unless "
     "querying a different workspace. For large result sets, provide save_as and return_mode='handle' so only a "
     "durable handle enters context.",
     {},
     {{"workspace_id", "string", kWorkspaceOverride},
      {"filters", "object", "Filter criteria like {role: 'assistant', status: 'completed'}"},
      {"limit", "number", "Maximum nodes to return"},
      {"offset", "number", "Pagination offset"},
      {"save_as", "string", "Optional working-memory name for a durable node-set handle owned by the current agent run."},
      {"return_mode", "string", "Defaults to page. Use handle with save_as to keep matching node details out of model context.",
       {"page", "handle"}}}},
    {"working_memory_put",
     "Store a small named JSON value for the current agent run. The value survives provider compaction and process "
     "recovery without being added to model context until read.",
     {"name", "value"},
     {{"name", "string", "Stable 1-64 character name using letters, numbers, '.', '-', or '_'."},
      {"value", "", "JSON value to retain. Large graph results should use graph_query save_as instead."}}},
    {"working_memory_get",
     "Read one named JSON value from working memory for the current agent run.",
     {"name"},
     {{"name", "string", ""}}},
    {"working_memory_list",
     "List working-memory names, kinds, and sizes for the current agent run without loading their values into context.",
     {},
     {}},
    {"working_memory_delete",
     "Delete one named working-memory value or saved graph result owned by the current agent run.",
     {"name"},
     {{"name", "string", ""}}},
    {"graph_read_result",
     "Read a filtered page from a graph node set previously saved by graph_query. Only the requested slice enters model "
     "context.",
     {"name"},
     {{"name", "string", "Working-memory name passed earlier as graph_query save_as."},
      {"content_query", "string", "Optional case-insensitive text filter applied before pagination."},
      {"offset", "number", ""},
      {"limit", "number", "Defaults to 5 and is capped at 20."},
      {"include_content", "boolean", "Defaults to true."},
      {"max_content_length", "number", "Per-node content limit, capped at 8000 characters."}}},
    {"graph_read_node",
     "Read a specific graph node, including content and run metadata. Tool calls are omitted by default; pass "
     "include_tool_calls=true only when tool-call details are needed.",
     {"node_id"},
     {{"node_id", "string", ""},
      {"include_tool_calls", "boolean", "Optional, defaults to false. Set true only when tool-call details are needed."},
      {"max_content_length", "number", ""}}},
    {"graph_blame",
     "Get line-by-line attribution for a file at an assistant node's resolved git commit.",
     {"node_id", "file_path"},
     {{"node_id", "string", "Must be an assistant node ID (not a user node)."},
      {"file_path", "string", ""},
      {"include_context", "boolean", ""},
      {"include_content", "boolean", ""}}},
    {"graph_diff",
     "Compare the committed git states for two assistant nodes.",
     {"from_node_id", "to_node_id"},
     {{"from_node_id", "string", "Must be an assistant node ID."},
      {"to_node_id", "string", "Must be an assistant node ID."},
      {"file_path", "string", ""},
      {"include_content", "boolean", ""}}},
    {"list_thread_sessions",
     "List active thread sessions in the current workspace, including status, source, base commit, first node, and node "
     "count. The workspace_id is auto-detected from current context; do not pass it unless querying a different "
     "workspace.",
     {},
     {{"workspace_id", "string", kWorkspaceOverride}}},
    {"read_thread",
     "Read a thread session and its ordered graph nodes.",
     {"thread_id"},
     {{"workspace_id", "string", kWorkspaceOverride},
      {"thread_id", "string", ""},
      {"max_nodes", "number", "Maximum nodes to include"}}},
    {"query_commits",
     "Search and filter the persisted workspace commit graph. The workspace_id is auto-detected from current context; do "
     "not pass it unless querying a different workspace.",
     {},
     {{"workspace_id", "string", kWorkspaceOverride},
      {"filters", "object", "Filter criteria like {source_kind: 'agent', produced_by_node_id: 'node-id', sha: 'abc123'}"},
      {"limit", "number", "Maximum commits to return"},
      {"offset", "number", "Pagination offset"},
      {"include_parents", "boolean", ""},
      {"include_observations", "boolean", ""}}},
}};

Json strings(const std::vector<std::string_view>& values) {
  // Starting from an array rather than a null value makes an empty list come out as [], which
  // "required" needs for tools that have no mandatory argument.
  Json out = Json::array();
  for (std::string_view v : values) out.push_back(std::string(v));
  return out;
}

Json property_schema(const Property& p) {
  // Starts as an object so that a property with neither type nor description would still give {},
  // a valid schema that accepts anything, and not null.
  Json schema = Json::object();
  if (!p.type.empty()) schema["type"] = std::string(p.type);
  if (!p.description.empty()) schema["description"] = std::string(p.description);
  if (!p.enum_values.empty()) schema["enum"] = strings(p.enum_values);
  // For "assistant_node_ids" the steps here give {"type": "array", "items": {"type": "string"}}:
  // its description and its enum list are empty, so neither key appears.
  if (!p.items_type.empty()) schema["items"] = Json{{"type", std::string(p.items_type)}};
  return schema;
}

// Builds the list entry of one tool. The properties form an object keyed by argument name, so
// their order in the table is lost, while "required" is an array and keeps its order. A tool
// without arguments, such as working_memory_list, gets "properties": {} and "required": [].
Json tool_entry(const Tool& tool) {
  Json properties = Json::object();
  for (const Property& p : tool.properties) properties[std::string(p.name)] = property_schema(p);
  return Json{{"name", std::string(tool.name)},
              {"description", std::string(tool.description)},
              {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", strings(tool.required)}}}};
}

}  // namespace

// The span looks into a static array, so callers may keep it, and the names in it, without
// copying.
std::span<const std::string_view> catalogue_tool_names() {
  // Filled once, on the first call; the language makes other threads wait until that is done. The
  // size comes from the table, so a new tool needs no change here.
  static const std::array<std::string_view, kTools.size()> names = [] {
    std::array<std::string_view, kTools.size()> out{};
    for (size_t i = 0; i < kTools.size(); ++i) out[i] = kTools[i].name;
    return out;
  }();
  return names;
}

// The returned view points at a literal of this file and not into the argument, so it outlives the
// request text it was looked up with. An empty or differently cased name, such as "Show_Output",
// finds nothing.
std::optional<std::string_view> routed_tool(std::string_view name) {
  // The alias is tested on its own because it is absent from the table: the loop below would not
  // find it, and adding it there would make it appear in the list.
  if (name == kArtifactAlias) return std::string_view("show_output");
  for (std::string_view known : catalogue_tool_names())
    if (known == name) return known;
  return std::nullopt;
}

// Every caller gets a reference to the same const object, which is safe to read from several
// threads once built. As it is built a single time, the table cannot be varied by caller or at run
// time.
const Json& tool_catalogue() {
  static const Json catalogue = [] {
    // An array keeps the tools in table order, so moving an entry in the table changes the order
    // clients see.
    Json tools = Json::array();
    for (const Tool& tool : kTools) tools.push_back(tool_entry(tool));
    return Json{{"tools", std::move(tools)}};
  }();
  return catalogue;
}

// The id is moved into the response, while the shared catalogue is passed as a const reference and
// stays as it is for the next request.
JsonRpcResponse handle_tools_list(Json id) { return success_response(std::move(id), tool_catalogue()); }

}  // namespace mcp
