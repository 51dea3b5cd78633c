// The launch plan: how one validated request becomes the adapter child's arguments, its prompt and
// the meta entries of its two nodes. It decides whether the turn continues the provider's own
// conversation (resume, or fork at an earlier turn) or starts a fresh provider thread, possibly with
// the selected workspace history wrapped into the prompt. Building it reads the store and writes
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "common/json.h"
#include "common/result.h"
#include "db/store.h"
#include "launch/built_in_prompts.h"
#include "launch/launch_records.h"
#include "launch/launch_request.h"

namespace agent_launch {

// Builds the plan inside the caller's read (the workspace's nodes and the prompt overrides).
// Fails only with a store error or a prompt lookup's message, and for codex with
// "Codex agent arguments must be flags without values; `{}` is not allowed." when a kept
// agentCliArgs token is not a "--flag" (a stray value would start the adapter's prompt and turn
// the plan's own flags, the permission mode among them, into prompt text) or is one of the codex
// adapter's own value or probe flags.
Result<LaunchPlan> build_plan(db::ReadTx& tx, const AgentLaunchRequest& request);

// Plan entries, pure functions over payloads.
// A node of the selected context: its trimmed id is in selected and it is not a commit node.
bool is_selected_context_node(const std::unordered_set<std::string>& selected, const common::Json& payload);
// "User: {content}" when the trimmed role is exactly "user", else "Assistant: {content}"; none for
// blank content. Content is trimmed.
std::optional<std::string> context_packet_line(const common::Json& payload);
// An artifact an adapter may receive as image input: trimmed mimeType beginning "image/", or trimmed
// kind "image" or "screenshot".
bool is_image_artifact_input(const common::Json& artifact);

// The fields of an artifact an adapter may see on its command line: the plain descriptive keys, a
// storage object reduced to backend/path/key/url, a thumbnail whose url is not a "data:" URL. A
// non-object gives an empty object.
common::Json sanitize_provider_artifact(const common::Json& artifact);

}  // namespace agent_launch
