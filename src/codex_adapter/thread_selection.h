// Obtaining the app-server thread a turn runs on: a fresh thread, the resumption of an earlier
// provider thread, or a fork of one at a given turn, as the launcher asks; the sandbox settings of
// the permission mode, shared by the thread request and turn/start; and the report of a request
// that cannot be honoured.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "codex_adapter/adapter_args.h"
#include "codex_adapter/adapter_error.h"
#include "codex_adapter/output.h"
#include "codex_adapter/turn_state.h"
#include "common/json.h"

namespace codex_adapter {

// The fixed identifier of this adapter as the provider's client ("provider_client").
inline constexpr std::string_view kProviderClient = "quillbay_codex_adapter";

// Sends one request and returns its result (JsonRpcClient::request in the adapter).
using RequestFn = std::function<AdapterResult<common::Json>(const std::string& method, const common::Json& params)>;

// "fork_at_turn" or "resume" when the trimmed, lower-cased value says so; "fresh_thread" for
// anything else (none, empty, "fresh_thread_with_selected_context", …).
std::string normalize_thread_strategy(const std::optional<std::string>& strategy);

// The thread's "sandbox" and turn/start's "sandboxPolicy" for a permission mode, compared exactly:
// "safe-write" and "fully-isolated" write only inside cwd (the first with network and full read
// access); any other mode, or none, is full access.
struct SandboxSettings {
  std::string thread_sandbox;
  common::Json sandbox_policy;
};
SandboxSettings sandbox_settings(const std::optional<std::string>& permission_mode, const std::string& cwd);

// {"model", "cwd", "sandbox"} plus {"config": {"model_reasoning_effort"}} when an effort is given.
common::Json thread_params(const AdapterArgs& args, const SandboxSettings& sandbox);

// {"threadId": source, "lastTurnId": target} with the thread parameters merged over it.
common::Json build_fork_at_turn_params(const std::string& source_thread_id, const std::string& target_turn_id,
                                       const common::Json& params);

// What the selection settled, kept for the end of the turn.
struct ThreadChoice {
  std::string thread_id;
  std::string requested_strategy;
  std::string selected_strategy;
  std::optional<std::string> source_thread_id;
  std::optional<std::string> forked_thread_id;
  std::string lineage_id;
  bool resumed = false;
};

// Writes the three lines of a reuse failure: a "provider_meta" with strategy "fail" and the
// reason, an "error" with the message, and a "provider_stop" whose stop reason is the reason code.
void fail_provider_thread_reuse(const TurnState& state, const std::string& reason_code, const std::string& message,
                                const std::string& requested_strategy, const std::optional<std::string>& source_thread_id,
                                const std::optional<std::string>& source_turn_id, const common::Json& extra,
                                const LineSink& sink);

// Requests the thread ("thread/start", "thread/resume" or "thread/fork"), stores its id in the
// turn state and writes the "provider_meta", "session" and "thread_ready" lines. A resume or fork
// without a source thread ("provider_source_thread_missing"), or a fork without a target turn
// ("provider_target_turn_missing"), sends nothing, writes the reuse failure and gives none (the
// turn then ends with 1). A failed request or a reply without thread.id is the error; there is no
// fallback to a fresh thread.
AdapterResult<std::optional<ThreadChoice>> select_thread(const AdapterArgs& args, const SandboxSettings& sandbox,
                                                         TurnState& state, const RequestFn& request,
                                                         const LineSink& sink);

}  // namespace codex_adapter
