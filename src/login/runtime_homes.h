// Per-profile runtime homes. Codex keeps its login in "auth.json" of its home (CODEX_HOME) and
// OpenCode in "opencode/auth.json" of its data folder, so every profile of those two types gets
// private homes below the runtime root (the application cache directory):
//
//   login-profiles/{id}/codex-home     CODEX_HOME: config.toml, auth.json, AGENTS*.md, skills/
//   login-profiles/{id}/opencode       data/ (data/opencode/auth.json), config/, state/, cache/
//
// Each preparation mirrors the user's global settings into the home (Codex configuration,
// instructions and skills; the OpenCode configuration folder), so the runtimes see them, while
// the user's own login stays untouched. An auth file is seeded from the vault only when missing:
// while it exists it is the copy the runtime uses and rewrites (read back by auth_state.h).
//
// A profile id must be one plain path component (is_plain_profile_id) before any path is formed
// from it: nothing is written or removed outside login-profiles/{id}.
//
// The homes hold secrets: login-profiles/{id} and each home in it are private to the user (0700),
// every secret file is 0600, and deleting the profile removes login-profiles/{id} whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace login_profiles {

// The first line of every generated Codex configuration: Codex then keeps its login in auth.json.
inline constexpr std::string_view kCodexFileStoreLine = R"(cli_auth_credentials_store = "file")";

// "invalid login profile id for a runtime home: {id}" unless the id is one plain path component.
Status check_home_profile_id(std::string_view profile_id);

// runtime_root/login-profiles/{id}/codex-home and .../opencode. Touch nothing on disk; the caller
// has checked the id.
std::filesystem::path codex_profile_home(const std::filesystem::path& runtime_root, std::string_view profile_id);
std::filesystem::path opencode_profile_root(const std::filesystem::path& runtime_root, std::string_view profile_id);

// The user's global Codex home: CODEX_HOME (trimmed; blank or not UTF-8 counts as unset) unless it
// is the profile's own home, else ~/.codex unless that is the profile's home, else none.
std::optional<std::filesystem::path> global_codex_home(const std::filesystem::path& profile_home);
// "opencode" in $XDG_CONFIG_HOME when set and not empty, else in ~/.config; none without a home.
std::optional<std::filesystem::path> global_opencode_config_dir();

// The profile's config.toml from the global one: kCodexFileStoreLine, then, when any line is kept,
// an empty line and the kept lines. Top-level assignments of cli_auth_credentials_store are
// dropped; the same key inside a table section is kept. CRLF line ends become LF.
std::string codex_profile_config(std::string_view global_config);

// Creates or refreshes the profile's Codex home under the process-wide Codex profile sync lock and
// returns its path; writes no auth file. Texts: "failed to lock Codex profile sync: {}", "failed to
// create profile CODEX_HOME: {}", "failed to read global Codex config {}: {}", "failed to read
// global Codex instructions {}: {}", "failed to create managed Codex skills folder {}: {}",
// "failed to read global Codex skills folder {}: {}" (and "... entry {}: {}"), "failed to read
// managed Codex skills folder {}: {}" (and "... entry {}: {}"), and profile_files.h's texts.
Result<std::filesystem::path> prepare_codex_profile_home(const std::filesystem::path& runtime_root,
                                                         std::string_view profile_id);

// A key profile's Codex home: the prepared home (as above) whose auth.json is an API-key login
// holding the key, rewritten each time so that a changed key takes over. Codex refuses to start
// with a home that does not exist, even with the key in its environment, and its app-server finds
// an account only in auth.json; this way the user's own ~/.codex is neither needed nor touched.
Result<std::filesystem::path> prepare_codex_key_home(const std::filesystem::path& runtime_root,
                                                     std::string_view profile_id, std::string_view key);

// The folders of a prepared OpenCode home, given to OpenCode as its XDG folders.
struct OpenCodeProfileHome {
  std::filesystem::path data;
  std::filesystem::path config;
  std::filesystem::path state;
  std::filesystem::path cache;
  std::filesystem::path auth_file;  // data/opencode/auth.json
};

// Creates the four folders ("failed to create OpenCode profile directory {}: {}"), replaces the
// configuration mirror config/opencode with a copy of the global folder (removed when there is
// none), creates the auth folder ("failed to create OpenCode auth directory: {}") and seeds the
// auth file with secret. The caller has checked that secret is a JSON object.
Result<OpenCodeProfileHome> prepare_opencode_profile_home(const std::filesystem::path& runtime_root,
                                                          std::string_view profile_id, std::string_view secret);

// Writes secret to auth_file (restricted) when nothing is there; an existing file is left as it is,
// even when it differs.
Status seed_auth_file(const std::filesystem::path& auth_file, std::string_view secret);

// Removes login-profiles/{id} and everything in it (links inside are removed, never followed);
// nothing there is success. Texts: check_home_profile_id's, "failed to remove stale {path}: {}".
Status remove_profile_homes(const std::filesystem::path& runtime_root, std::string_view profile_id);

// Replaces the auth.json of the profile's Codex home with secret (the home created when needed):
// after a new login is stored, the file of the old login must not be used and written back.
Status replace_codex_auth_file(const std::filesystem::path& runtime_root, std::string_view profile_id,
                               std::string_view secret);

}  // namespace login_profiles
