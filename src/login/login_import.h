// Turning logins already on the machine into managed profiles: the API keys in this process's
// OPENAI_API_KEY and ANTHROPIC_API_KEY, and OpenCode's own auth.json. Discovery shows each with a
// masked hint only; an import copies the secret into the vault and creates, or updates in place,
// the one profile of that source (its configuration's "imported_from" marker). The value of a
// variable or the file's content never leaves the back end.
//
// Existing Codex and Claude command-line logins are not importable: those imports answer fixed
// refusals that send the user to the managed sign-ins.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "db/login_profiles/login_profiles.h"
#include "db/store.h"
#include "login/credential_vault.h"

namespace login_profiles {

struct LoginImportCandidate {
  std::string id;  // "env:{VARIABLE}" or "file:opencode:default"
  std::string provider;
  std::string display_name;
  std::string auth_type;
  std::string source_kind;   // "env" or "file"
  std::string source_label;  // the variable's name or the file's path
  std::optional<std::string> redacted_hint;
  bool importable = true;
  bool operator==(const LoginImportCandidate&) const = default;
};
constexpr auto describe(json_read::Tag<LoginImportCandidate>) {
  using json_fields::field;
  using R = LoginImportCandidate;
  return json_fields::record<R>({.name = "LoginImportCandidate", .module_path = "login_profiles"}, field<"id">(&R::id),
                                field<"provider">(&R::provider), field<"display_name">(&R::display_name),
                                field<"auth_type">(&R::auth_type), field<"source_kind">(&R::source_kind),
                                field<"source_label">(&R::source_label), field<"redacted_hint">(&R::redacted_hint),
                                field<"importable">(&R::importable));
}

// The argument of import_discovered_login_profile: {"candidateId", "displayName"?, "makeDefault"?}
// or an array of exactly the three values (its own reader over the described keys).
struct ImportLoginCandidateRequest {
  std::string candidate_id;
  std::optional<std::string> display_name;
  std::optional<bool> make_default;
};
constexpr auto describe(json_read::Tag<ImportLoginCandidateRequest>) {
  using json_fields::field;
  using R = ImportLoginCandidateRequest;
  return json_fields::record<R>({.name = "ImportLoginCandidateRequest", .module_path = "login_profiles"},
                                field<"candidate_id">(&R::candidate_id), field<"display_name">(&R::display_name),
                                field<"make_default">(&R::make_default));
}
using json_fields::writer::to_json;
Result<ImportLoginCandidateRequest> read_json(const common::Json& value, json_read::Tag<ImportLoginCandidateRequest>);

// $XDG_DATA_HOME/opencode/auth.json (trimmed, when not blank), else ~/.local/share/opencode/auth.json.
std::optional<std::filesystem::path> default_opencode_auth_path();

// The requested name trimmed, or fallback when there is none or only white space.
std::string display_name_or_default(const std::optional<std::string>& requested, std::string_view fallback);

// The candidates found now, in the order OpenAI key, Anthropic key, OpenCode file. Never fails.
std::vector<LoginImportCandidate> discover_login_import_candidates();

// Imports the candidate named by the request (read afresh): the refusals "Claude CLI login import
// is not supported. Add a managed Claude profile instead.", "{VARIABLE} is not available", "The
// detected OpenCode auth.json is no longer available.", "Could not read {path}: {}",
// "ANTHROPIC_AUTH_TOKEN import is not supported. Add a Claude subscription or Anthropic API key
// profile instead.", "Codex auth file import is not supported. Add or reconnect a managed Codex
// profile instead.", "unknown login import candidate: {id}"; then the store's and vault's texts.
// An OpenCode import writes the profile's auth file and returns the profile in "checking" (its
// check keeps the store).
Result<db::LoginProfile> import_discovered_login_profile(const app::AppHandle& app,
                                                         const std::shared_ptr<db::Store>& store,
                                                         CredentialVault& vault,
                                                         const ImportLoginCandidateRequest& request);

// Creates or updates the one profile of the source (its default first, else the first in list
// order), removing the other profiles of the same source around the save.
Result<db::LoginProfile> upsert_imported_managed_profile(db::Store& store, CredentialVault& vault, std::string_view provider,
                                                         std::string_view auth_type, std::string_view source,
                                                         std::string_view display_name, std::string_view secret,
                                                         std::optional<bool> make_default);

// Deletes the source's profiles other than keep_id; one used by an active run, or already gone,
// stays without an error.
Status cleanup_duplicate_imported_profiles(db::Store& store, CredentialVault& vault, std::string_view keep_id,
                                           std::string_view provider, std::string_view auth_type, std::string_view source);

// Always an error: the fixed refusal for "codex", "claude" or "opencode" (trimmed, ASCII lower-cased),
// else "unsupported provider import: {provider}".
Status import_existing_runtime_login(std::string_view provider);

}  // namespace login_profiles
