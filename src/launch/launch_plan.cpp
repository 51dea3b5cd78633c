/*
 * Decides how one agent turn is started and writes that decision down as adapter arguments, node
 * metadata and a context report. build_plan reads the workspace's nodes, finds the parent, gathers
 * context text and picks a route; the route then determines whether the prompt carries that
 * context and which thread arguments are passed. The helpers before it clean the user's own
 * arguments, translate values for claude and reduce nodes and artifacts to what the agent
 * receives. Argument order matters: user flags come first, the plan's flags follow and the prompt
 * is last.
 */
#include "launch/launch_plan.h"

#include <algorithm>
#include <array>
#include <sstream>

#include "common/ids.h"
#include "common/provider.h"
#include "common/utf8.h"
#include "db/nodes/nodes.h"
#include "launch/launch_validation.h"
#include "launch/node_payload.h"

namespace agent_launch {

using common::Json;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::optional<std::string> trimmed_string(const Json& value, std::string_view key) {
  return value_string(value, key);
}

// The user's agentCliArgs without the arguments the plan sets itself.
std::vector<std::string> filtered_user_args(const AgentLaunchRequest& request) {
  // Words are split on white space alone and quotes have no meaning: `--x "a b"` becomes three
  // tokens, `--x`, `"a` and `b"`.
  std::vector<std::string> tokens;
  if (request.agent_cli_args) {
    std::istringstream words(*request.agent_cli_args);
    for (std::string word; words >> word;) tokens.push_back(word);
  }
  // These take their value from the next token, so both tokens are dropped. For `--model a --debug
  // --effort=high` only `--debug` is kept: `a` goes with its flag, and `--effort=high` matches a
  // prefix from the next list.
  static constexpr std::array<std::string_view, 5> kWithValue = {"--model", "--effort", "--variant",
                                                                 "--reasoning-effort", "--permission-mode"};
  static constexpr std::array<std::string_view, 4> kPrefixed = {"--model=", "--effort=", "--variant=",
                                                                "--reasoning-effort="};
  static constexpr std::array<std::string_view, 4> kClaudeAlone = {"-p", "--print", "--verbose",
                                                                   "--no-session-persistence"};
  const bool claude = common::is_provider(request.agent_type, common::Provider::claude);
  std::vector<std::string> kept;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (std::ranges::find(kWithValue, t) != kWithValue.end() || (claude && t == "--output-format")) {
      ++i;  // and its value, whatever it is
      continue;
    }
    if (std::ranges::any_of(kPrefixed, [&](std::string_view p) { return starts_with(t, p); })) continue;
    if (t == "--dangerously-skip-permissions") continue;
    if (claude && std::ranges::find(kClaudeAlone, t) != kClaudeAlone.end()) continue;
    kept.push_back(t);
  }
  return kept;
}

// The codex adapter starts its prompt at the first argument that is not a "--flag", and its value
// and probe flags would take the plan's own arguments as values or switch the mode: refuse both.
Status check_codex_user_args(const std::vector<std::string>& kept) {
  // The model, effort and permission flags listed here were already removed by filtered_user_args,
  // so a user's copy of them is dropped silently; the other names are refused with an error.
  static constexpr std::array<std::string_view, 17> kAdapterFlags = {
      "--quillbay-codex-adapter", "--quillbay-managed-codex-bin", "--cwd", "--model", "--reasoning-effort",
      "--permission-mode", "--provider-thread-id", "--provider-thread-strategy", "--source-provider-thread-id",
      "--source-provider-lineage-id", "--target-provider-turn-id", "--target-node-id", "--node-id",
      "--input-artifacts-json", "--readiness-check", "--rate-limits-read", "--list-models"};
  // `--config a` fails on `a`, which the adapter would take for the prompt, while `--config=a`
  // passes. A bare `--` is refused because it would end the options before the plan's own flags.
  for (const std::string& t : kept)
    if (!starts_with(t, "--") || t == "--" || std::ranges::find(kAdapterFlags, t) != kAdapterFlags.end())
      return fail("Codex agent arguments must be flags without values; `" + t + "` is not allowed.");
  return {};
}

std::string claude_model_alias(const std::string& model) {
  if (model == "claude-sonnet-5") return "sonnet";
  if (model == "claude-opus-5") return "opus";
  return model;
}

// Other providers receive the mode unchanged. For claude, every mode besides the two named here
// maps to bypassPermissions, so a new mode that should mean something else needs its own case.
std::string permission_argument(const AgentLaunchRequest& request) {
  if (!common::is_provider(request.agent_type, common::Provider::claude)) return request.permission_mode;
  if (request.permission_mode == "safe-write") return "acceptEdits";
  if (request.permission_mode == "fully-isolated") return "default";
  return "bypassPermissions";
}

Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The views must point at text that outlives the route; build_plan assigns only string literals. A
// temporary std::string stored here would dangle.
struct Routing {
  std::string_view mode, reason, strategy, requested;
  bool envelope = false;
};

}  // namespace

// A commit node is left out even when its id is in the selected set, and a node without an id
// never matches.
bool is_selected_context_node(const std::unordered_set<std::string>& selected, const Json& payload) {
  auto id = node_id(payload);
  if (!id || selected.empty() || !selected.contains(*id)) return false;
  return !is_commit_node(payload);
}

// A role other than "user", or none, is labelled "Assistant". The role "user" with the content
// "Hi" gives "User: Hi"; without content there is no line, so the caller adds no empty paragraph.
std::optional<std::string> context_packet_line(const Json& payload) {
  auto content = trimmed_string(payload, "content");
  if (!content) return std::nullopt;
  const char* label = trimmed_string(payload, "role") == "user" ? "User" : "Assistant";
  return std::string(label) + ": " + *content;
}

// Either sign is enough: an "image/" MIME type decides first, and the kind is consulted when that
// type is missing or different.
bool is_image_artifact_input(const Json& artifact) {
  if (auto mime = trimmed_string(artifact, "mimeType"); mime && starts_with(*mime, "image/")) return true;
  auto kind = trimmed_string(artifact, "kind");
  return kind == "image" || kind == "screenshot";
}

// Copies a fixed list of keys, so a new artifact field stays out until it is added here. Nulls are
// omitted and a non-object gives an empty object. The result travels inside one command-line
// argument, which is why URLs that embed their content as "data:" are left out.
Json sanitize_provider_artifact(const Json& artifact) {
  Json out = Json::object();
  if (!artifact.is_object()) return out;
  for (const char* key : {"id", "nodeId", "role", "kind", "mimeType", "title", "filename", "width", "height", "sizeBytes"})
    if (auto it = artifact.find(key); it != artifact.end() && !it->is_null()) out[key] = *it;
  if (auto storage = artifact.find("storage"); storage != artifact.end() && storage->is_object()) {
    Json reduced = Json::object();
    for (const char* key : {"backend", "path", "key"})
      if (auto it = storage->find(key); it != storage->end() && !it->is_null()) reduced[key] = *it;
    if (auto url = storage->find("url"); url != storage->end() && url->is_string() &&
                                          !starts_with(url->get_ref<const std::string&>(), "data:"))
      reduced["url"] = *url;
    out["storage"] = std::move(reduced);
  }
  // The thumbnail is copied whole or not at all, depending on its "url"; storage, by contrast, is
  // rebuilt key by key and loses just the URL.
  if (auto thumbnail = artifact.find("thumbnail"); thumbnail != artifact.end() && thumbnail->is_object())
    if (auto url = thumbnail->find("url"); url != thumbnail->end() && url->is_string() &&
                                           !starts_with(url->get_ref<const std::string&>(), "data:"))
      out["thumbnail"] = *thumbnail;
  return out;
}

// Routing is settled before the prompt and the arguments because both depend on it; meta and
// context then report the same choice. The plan fails when the nodes or overrides cannot be read,
// a prompt text cannot be resolved, or a codex user argument is refused.
Result<LaunchPlan> build_plan(db::ReadTx& tx, const AgentLaunchRequest& request) {
  // 1. The workspace's live nodes; payloads that do not parse are left out.
  auto rows = TRY(db::nodes::list_local_nodes_for_workspace(tx, request.workspace_id));
  std::vector<Json> nodes;
  nodes.reserve(rows.size());
  for (const auto& row : rows)
    if (auto payload = common::parse_json(row.payload); payload) nodes.push_back(std::move(*payload));
  auto texts = TRY(PromptTexts::load(tx));

  // 2. The parent: the node whose conversation the turn continues.
  const std::optional<std::string>& selected =
      request.context_parent_node_id ? request.context_parent_node_id : request.base_node_id;
  // The context parent takes precedence over the base node. The pointer leads into nodes, so that
  // vector must not change from here on. A selected id that matches no node leaves parent null,
  // and the plan continues without a parent provider or thread.
  const Json* parent = nullptr;
  if (selected)
    for (const Json& node : nodes)
      if (node_id(node) == *selected) {
        parent = &node;
        break;
      }
  std::optional<std::string> parent_provider, thread_id, turn_id, lineage_id;
  if (parent) {
    const Json* meta = node_meta(*parent);
    parent_provider = value_string(*parent, "llmProvider");
    if (!parent_provider) parent_provider = value_string(meta, "provider");
    thread_id = value_string(meta, "provider_thread_id");
    turn_id = value_string(meta, "provider_turn_id");
    lineage_id = value_string(meta, "provider_lineage_id");
    // A thread without a recorded lineage counts as its own lineage. This also guarantees that
    // lineage_id has a value whenever thread_id does, which the fork arguments below rely on.
    if (!lineage_id) lineage_id = thread_id;
  }

  // 3. Branching from inside the conversation: the parent already has a reply or follow-up.
  bool from_interior = false;
  if (selected)
    for (const Json& node : nodes) {
      auto id = node_id(node);
      // The nodes of the turn being launched may already hang under the selected node; counting
      // them would make a plain continuation look like a branch.
      if (id == request.user_node_id || id == request.assistant_node_id) continue;
      auto node_thread = node_thread_id(node);
      // A node is ruled out by thread only when both ids are known and differ; a node without a
      // thread id still counts.
      if (node_thread && request.thread_id && *node_thread != *request.thread_id) continue;
      // Only direct children count, and a commit under the selected node does not turn a resume
      // into a fork.
      if (value_string(node, "parentId") != *selected || is_commit_node(node)) continue;
      from_interior = true;
      break;
    }

  // 4. The context text.
  std::string context_text;
  const bool fresh = request.context_policy == "fresh";
  const bool no_context = request.context_mode == "none";
  if (!fresh && !no_context) {
    auto manifest_text = request.context_manifest.is_object() ? request.context_manifest.find("contextText")
                                                              : request.context_manifest.end();
    if (request.context_manifest.is_object() && manifest_text != request.context_manifest.end() &&
        manifest_text->is_string() && !common::utf8::trim(manifest_text->get_ref<const std::string&>()).empty()) {
      // Text supplied in the manifest wins over the stored conversation and is taken untrimmed. A
      // blank one falls through to the parent's path.
      context_text = manifest_text->get<std::string>();
    } else if (parent) {
      // The parent's path_ids decide which nodes belong to the context but not their order, which
      // comes from the sort below.
      std::unordered_set<std::string> path;
      if (auto ids = parent->find("path_ids"); ids != parent->end() && ids->is_array())
        for (const Json& id : *ids)
          if (id.is_string()) path.insert(id.get<std::string>());
      std::vector<std::pair<std::string, const Json*>> kept;
      for (const Json& node : nodes)
        if (is_selected_context_node(path, node)) kept.emplace_back(value_string(node, "createdAt").value_or(""), &node);
      // createdAt is compared as text, so the order is chronological only if the stored format
      // sorts that way. Nodes without it come first, and equal values keep their listing order.
      std::ranges::stable_sort(kept, {}, &std::pair<std::string, const Json*>::first);
      for (const auto& [created, node] : kept)
        if (auto line = context_packet_line(*node)) {
          if (!context_text.empty()) context_text += "\n\n";
          context_text += *line;
        }
    }
  }
  // This is the byte length of the trimmed text, so "é" in UTF-8 counts as 2. The envelope itself
  // receives the untrimmed text.
  const uint64_t available = common::utf8::trim(context_text).size();
  const bool has_context = available > 0;

  // 5. Routing.
  const bool same_provider = parent_provider && *parent_provider == request.agent_type;
  // The first matching case wins. A claude parent with a thread and a codex request skips thread
  // reuse and becomes "cross_provider_packet", with the envelope only if there is context. A
  // parent of the same provider but without a thread id, or one of unknown provider, reaches the
  // last two cases, where the context alone decides.
  Routing route;
  if (fresh)
    route = {"none", "fresh_context", "fresh_thread", "fresh_thread"};
  else if (no_context)
    route = {"none", "context_mode_none", "fresh_thread", "fresh_thread"};
  else if (same_provider && thread_id) {
    // Resuming continues at the end of the thread. Once the selected node has a child, a fork
    // keeps the new turn from following messages that came after that node.
    std::string_view strategy = from_interior ? "fork_at_turn" : "resume";
    // The envelope stays off because the provider's own thread already holds the conversation;
    // adding context_text would repeat it.
    route = {"provider_native_only", "same_provider_thread_reuse", strategy, strategy};
  } else if (parent_provider && !same_provider)
    route = {"cross_provider_packet", "cross_provider_fresh_thread", "fresh_thread", "cross_provider_fresh_thread",
             has_context};
  else if (!has_context)
    route = {"none", "no_selected_context", "fresh_thread", "fresh_thread"};
  else
    route = {"quillbay_context", "fresh_thread_with_selected_context", "fresh_thread", "fresh_thread", true};

  // 6. The prompt.
  std::string body = request.user_prompt;
  if (route.envelope) {
    // The pairs hold views into context_text and the request, so both must outlive the call.
    const std::array<std::pair<std::string_view, std::string_view>, 2> variables = {
        {{"contextText", context_text}, {"userPrompt", request.user_prompt}}};
    body = TRY(texts.effective("quillbay_context_envelope", variables));
  }
  // Any other title mode adds no title text.
  if (request.thread_title_mode == "none")
    body += "\n\n" + TRY(texts.effective("thread_title_none"));
  else if (request.thread_title_mode == "first_thread_message")
    body += "\n\n" + TRY(texts.effective("thread_title_first"));
  body += "\n\n" + TRY(texts.effective("delegation_control"));
  body += "\n\n" + TRY(texts.effective("rlm_loop"));
  // The finished prompt reads dependency guard, artifact path, the user's prompt or envelope,
  // optional title text, delegation control and the loop text, separated by blank lines.
  const std::string prompt =
      TRY(texts.effective("dependency_guard")) + "\n\n" + TRY(texts.effective("artifact_path")) + "\n\n" + body;

  // 7. The adapter's arguments.
  const std::string& agent = request.agent_type;
  // An unrecognized agent leaves this empty. It then equals no provider, so the general branches
  // apply: the model name unchanged and "--reasoning-effort" for the effort.
  const std::optional<common::Provider> provider = common::parse_provider(agent);
  LaunchPlan plan;
  std::vector<std::string>& args = plan.args;
  args = filtered_user_args(request);
  // The check has to run before the plan appends anything: the plan's own `--model x` would be
  // refused for its value.
  if (provider == common::Provider::codex) TRY(check_codex_user_args(args));
  if (request.model) {
    args.push_back("--model");
    args.push_back(provider == common::Provider::claude ? claude_model_alias(*request.model) : *request.model);
  }
  if (request.reasoning_effort) {
    args.push_back(provider == common::Provider::claude     ? "--effort"
                   : provider == common::Provider::opencode ? "--variant"
                                                             : "--reasoning-effort");
    args.push_back(*request.reasoning_effort);
  }
  // A session id given by the user is kept. Otherwise one is generated here, so that it is known
  // before the agent starts and can be recorded in meta below.
  if (provider == common::Provider::claude && std::ranges::find(args, "--session-id") == args.end()) {
    args.push_back("--session-id");
    args.push_back(common::new_uuid_v4());
  }
  args.insert(args.end(), {"--permission-mode", permission_argument(request)});
  args.insert(args.end(), {"--provider-thread-strategy", std::string(route.strategy)});
  // Both reuse strategies are chosen only when thread_id has a value, so dereferencing it here is
  // valid. The turn id may be missing, and a fork then names just the source thread and lineage.
  if (route.strategy == "resume") {
    args.insert(args.end(), {"--provider-thread-id", *thread_id});
  } else if (route.strategy == "fork_at_turn") {
    args.insert(args.end(), {"--source-provider-thread-id", *thread_id, "--source-provider-lineage-id", *lineage_id});
    if (turn_id) args.insert(args.end(), {"--target-provider-turn-id", *turn_id});
  }
  if (request.base_node_id) args.insert(args.end(), {"--target-node-id", *request.base_node_id});
  args.insert(args.end(), {"--node-id", request.assistant_node_id});
  // Images are passed only when the model lists "image" among its input modalities; other
  // artifacts in the manifest are skipped.
  if (provider != common::Provider::claude && request.model_capabilities.is_object()) {
    auto modalities = request.model_capabilities.find("inputModalities");
    bool takes_images = modalities != request.model_capabilities.end() && modalities->is_array() &&
                        std::ranges::find(*modalities, Json("image")) != modalities->end();
    auto inputs = request.context_manifest.is_object() ? request.context_manifest.find("artifactInputs")
                                                       : request.context_manifest.end();
    if (takes_images && request.context_manifest.is_object() && inputs != request.context_manifest.end() &&
        inputs->is_array()) {
      Json images = Json::array();
      for (const Json& artifact : *inputs)
        if (is_image_artifact_input(artifact)) images.push_back(sanitize_provider_artifact(artifact));
      // With no image left, the flag is omitted rather than sent with an empty array.
      if (!images.empty()) args.insert(args.end(), {"--input-artifacts-json", common::to_compact(images)});
    }
  }
  // The flag must stay directly before the prompt, which it introduces. Codex gets none because
  // its adapter finds the prompt by position.
  if (provider != common::Provider::codex && request.agent_prompt_flag) args.push_back(*request.agent_prompt_flag);
  // The codex adapter reads "--" as the end of its options, so a prompt that itself begins with
  // "--" (an overridden first prompt) is not taken for a flag and dropped.
  if (provider == common::Provider::codex && starts_with(prompt, "--")) args.push_back("--");
  args.push_back(prompt);

  // 8. Meta for both nodes.
  const bool fresh_thread = route.strategy == "fresh_thread";
  // With 120 bytes of context, a resume reports 120 available and 0 injected; a route with the
  // envelope reports 120 for both.
  const uint64_t injected = route.envelope ? available : 0;
  Json& meta = plan.meta;
  meta["provider"] = agent;
  meta["provider_thread_strategy"] = route.strategy;
  meta["provider_thread_strategy_requested"] = route.requested;
  meta["provider_thread_resume_enabled"] = route.strategy == "resume";
  meta["provider_context_routing_mode"] = route.mode;
  meta["provider_context_routing_reason"] = route.reason;
  meta["provider_parent_provider"] = or_null(parent_provider);
  // A fresh thread has no id yet, so the thread, turn and lineage fields are null. The parent's
  // thread and turn ids remain visible in the "_available" fields and in plan.context.
  meta["provider_thread_id"] = fresh_thread ? Json(nullptr) : or_null(thread_id);
  meta["provider_source_thread_id"] = meta["provider_thread_id"];
  meta["provider_source_turn_id"] = fresh_thread ? Json(nullptr) : or_null(turn_id);
  meta["provider_lineage_id"] = fresh_thread ? Json(nullptr) : or_null(lineage_id);
  meta["provider_parent_thread_id_available"] = or_null(thread_id);
  meta["provider_parent_turn_id_available"] = or_null(turn_id);
  meta["provider_target_turn_id"] = route.strategy == "fork_at_turn" ? or_null(turn_id) : Json(nullptr);
  meta["quillbay_context_available_chars"] = available;
  meta["quillbay_context_injected_chars"] = injected;
  meta["quillbay_context_injected"] = route.envelope;
  meta["launch_request_id"] = request.request_id;
  // Reading the id back from args covers both a generated and a user-supplied one. If the user
  // gave `--session-id` without a value, the next argument is a flag of the plan, and no session
  // is recorded.
  if (provider == common::Provider::claude)
    if (auto flag = std::ranges::find(args, "--session-id"); flag != args.end() && flag + 1 != args.end() &&
                                                             !starts_with(*(flag + 1), "--")) {
      meta["agent_session_id"] = *(flag + 1);
      meta["agent_session_provider"] = common::provider_name(common::Provider::claude);
    }

  // 9. The context the launch reports.
  plan.context = AgentLaunchContext{
      .provider_thread_strategy = std::string(route.strategy),
      .provider_thread_strategy_requested = std::string(route.requested),
      .provider_context_routing_mode = std::string(route.mode),
      .provider_context_routing_reason = std::string(route.reason),
      .parent_provider = parent_provider,
      .parent_provider_thread_id = thread_id,
      .parent_provider_turn_id = turn_id,
      .parent_provider_lineage_id = lineage_id,
      .is_branch_from_interior = from_interior,
      .quillbay_context_available_chars = available,
      .quillbay_context_injected_chars = injected,
  };
  return plan;
}

}  // namespace agent_launch
