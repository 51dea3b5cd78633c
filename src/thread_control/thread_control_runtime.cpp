/*
 * Settles two things for a run before it is launched: what it runs on, and which commit a new
 * thread starts from. resolve_runtime fills one ResolvedRuntime step by step, and each step leans
 * on the one before: the provider decides whether the caller's model may be inherited, and the
 * chosen login profile decides whether that model is allowed. The base commit is picked by a pure
 * function over ref lists, while repository_default_base does the git reads that feed it. Nothing
 * is kept between calls; profiles and the model catalogue are read from the store each time.
 */
#include "thread_control/thread_control_runtime.h"

#include "common/provider.h"
#include "common/sha256.h"
#include "common/text_forms.h"
#include "common/utf8.h"
#include "db/login_profiles/login_profiles.h"
#include "git/refs.h"
#include "launch/node_payload.h"
#include "thread_control/thread_control_values.h"
#include "login/login_profile_model.h"
#include "login/login_profiles.h"
#include "db/model_catalogs/catalog_snapshots.h"

namespace thread_control {

using common::Json;

std::string model_label(std::string_view agent_type, std::string_view model) {
  // Any other agent type reads as Codex.
  const common::Provider provider = common::parse_provider(agent_type).value_or(common::Provider::codex);
  return std::string(common::provider_facts(provider).display_name) + " " + std::string(model);
}

Status validate_model_for_profile(db::Store& store, std::string_view agent_type, std::string_view model,
                                  std::string_view auth_type) {
  const auto& codex = common::provider_facts(common::Provider::codex);
  // Other pairs pass here, before the store is touched.
  if (agent_type != codex.name || auth_type != codex.account_auth_type) return {};
  auto supported = TRY(runtime_model_catalog::cached_provider_supports_model(store, codex.name, model));
  // An empty optional means the cache gave no answer, which passes; only a definite false refuses
  // the model.
  if (supported && !*supported)
    return fail(std::string(model) +
                " is not available through the selected Codex ChatGPT subscription. Choose a model from Quillbay's "
                "current Codex catalog.");
  return {};
}

Result<ResolvedRuntime> resolve_runtime(db::Store& store, const Json& caller, const Json& arguments) {
  const Json* meta = agent_launch::node_meta(caller);
  auto caller_provider = agent_launch::value_string(caller, "llmProvider");
  if (!caller_provider) caller_provider = agent_launch::value_string(meta, "provider");
  // The caller's provider is needed even when the arguments name both agent_type and model, since
  // it is the default for the first and the test for a switch below.
  if (!caller_provider) return fail("Could not infer the caller's runtime provider.");

  ResolvedRuntime out;
  out.agent_type = read_string(arguments, "agent_type").value_or(*caller_provider);
  // This also checks an inherited provider, so an unknown one in the caller's payload fails with
  // the same text.
  if (!common::parse_provider(out.agent_type))
    return fail("agent_type must be codex, claude, or opencode.");

  if (auto model = read_string(arguments, "model")) {
    out.model = *model;
  } else if (out.agent_type != *caller_provider) {
    return fail("model is required when agent_type switches providers.");
  } else if (auto inherited = agent_launch::value_string(caller, "llmModel")) {
    out.model = *inherited;
  } else if (auto from_meta = agent_launch::value_string(meta, "provider_model")) {
    out.model = *from_meta;
  } else {
    return fail("Could not infer a model. Pass model explicitly.");
  }

  out.reasoning_effort = read_string(arguments, "reasoning_effort");
  // Unlike the model, the caller's effort carries over even when agent_type switches providers.
  if (!out.reasoning_effort) out.reasoning_effort = agent_launch::value_string(meta, "provider_reasoning_effort");
  if (!out.reasoning_effort && !common::is_provider(out.agent_type, common::Provider::opencode))
    out.reasoning_effort = "high";
  out.permission_mode = agent_launch::value_string(meta, "composer_permission_mode").value_or("full-access");

  const auto requested_profile = agent_launch::value_string(meta, "login_profile_id");
  auto profiles = TRY(store.read([](db::ReadTx& tx) { return db::login_profiles::list_login_profiles(tx); }));
  auto profile = login_profiles::select_login_profile_for_provider(profiles, out.agent_type, requested_profile);
  if (!profile) return fail(login_profiles::provider_login_required_message(out.agent_type));
  // Has to follow the profile choice, because the profile's auth_type decides whether the
  // catalogue applies.
  TRY(validate_model_for_profile(store, out.agent_type, out.model, profile->auth_type));
  out.login_profile_id = profile->id;
  // For example, claude with model m1 and effort high gives "claude:m1:high"; opencode with m1 and
  // no effort gives "opencode:m1:default".
  out.agent_id = out.agent_type + ":" + out.model + ":" + out.reasoning_effort.value_or("default");
  out.model_label = model_label(out.agent_type, out.model);
  return out;
}

namespace {

using common::non_blank;

}  // namespace

std::optional<std::string> resolve_default_new_thread_base_from_refs(const std::vector<git_workspace::GitLocalRefInfo>& listed_refs,
                                                                     const git_workspace::GitRefSnapshot& snapshot,
                                                                     const std::optional<std::string>& fallback) {
  for (const auto& tip : snapshot.refs) {
    if (common::utf8::trim(tip.git_ref) != "refs/heads/main") continue;
    if (auto sha = non_blank(tip.commit_sha)) return sha;
    // If that entry has a blank sha, the search moves on to the listed refs rather than to a later
    // snapshot entry.
    break;  // the first entry decides
  }
  // List order decides between the branch and the pointer: with the newest first, a pointer
  // committed after the branch wins. A match with a blank sha is passed over.
  for (const auto& ref : listed_refs) {
    // git shortens refs/quillbay/pointers/main to "quillbay/pointers/main", so the pointer is also
    // matched by its full name.
    const auto full = common::utf8::trim(ref.git_ref);
    if (full != "refs/heads/main" && full != "refs/quillbay/pointers/main" && common::utf8::trim(ref.short_name) != "main")
      continue;
    if (auto sha = non_blank(ref.commit_sha)) return sha;
  }
  if (auto head = non_blank(snapshot.head_sha)) return head;
  // A blank fallback yields no base at all, not an empty string.
  return non_blank(fallback);
}

std::optional<std::string> repository_default_base(const std::filesystem::path& repo_path,
                                                   const std::optional<std::string>& fallback) {
  // git_workspace::list_local_refs runs for-each-ref over refs/heads and refs/quillbay/pointers,
  // newest committer date first; snapshot_git_refs reads HEAD, the current branch, then the ref.
  auto listed = git_workspace::list_local_refs(repo_path);
  auto snapshot = git_workspace::snapshot_git_refs(repo_path, {"refs/heads/main"});
  // A failed read becomes an empty value, so if both fail only the fallback is left.
  return resolve_default_new_thread_base_from_refs(listed ? *listed : std::vector<git_workspace::GitLocalRefInfo>{},
                                                   snapshot ? *snapshot : git_workspace::GitRefSnapshot{}, fallback);
}

// The arguments are hashed as given, so the caller must normalise them first for equivalent calls
// to share a digest.
std::string tool_arguments_digest(const Json& normalised_arguments) {
  return common::sha256_hex(common::to_compact(normalised_arguments));
}

}  // namespace thread_control
