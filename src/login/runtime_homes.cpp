/*
 * Builds the private folders in which Codex and OpenCode run for one login profile, and copies the
 * user's global settings into them. The functions that take a profile id and write or remove on
 * disk check the id first, because paths are formed straight from it. Folders are made private
 * before a secret is written below them. A preparation then finds the global settings folder,
 * refreshes the copies and returns the paths. The first failing step ends the call with its error
 * text and earlier steps stay done, so a later call simply repeats the refresh.
 */
#include "login/runtime_homes.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <vector>

#include "common/file_io.h"
#include "common/json.h"
#include "common/os_error.h"
#include "common/poison_mutex.h"
#include "common/text_lines.h"
#include "common/utf8.h"
#include "login/login_profile_model.h"
#include "login/profile_files.h"
#include "platform/app_dirs.h"
#include "process/path_text.h"

namespace login_profiles {
namespace fs = std::filesystem;

namespace {

// Must stay the key that kCodexFileStoreLine assigns. If the two drifted apart, a global
// assignment would survive next to the generated one, and TOML does not allow a key to be defined
// twice.
constexpr std::string_view kStoreKey = "cli_auth_credentials_store";

// Serialises the preparation of every Codex profile home in the process: two preparations of one
// home would otherwise remove and re-copy each other's skills.
common::PoisonMutex<int>& codex_profile_sync_lock() {
  // A function-local static is initialised on first use, and C++ makes that initialisation
  // thread-safe, so two first callers still share one lock.
  static common::PoisonMutex<int> lock;
  return lock;
}

// For messages only: the lossy text of a path that is not valid text may not lead back to the same
// file.
std::string shown(const fs::path& path) { return path_text::lossy(path); }

// The file as UTF-8 text, or none when it does not exist; other failures carry the system's text.
Result<std::optional<std::string>> read_text_if_present(const fs::path& path) {
  // The result has three outcomes: an error, success holding an empty optional (no such file), and
  // success holding text, which may itself be empty.
  auto bytes = common::read_file_bytes(path);
  if (!bytes) {
    // Absence is recognised by comparing texts, so this relies on read_file_bytes reporting the
    // bare system text. With a prefix added there, a missing file would turn into a failure.
    if (bytes.error() == common::os_error_text(ENOENT)) return std::optional<std::string>();
    return fail(bytes.error());
  }
  if (!common::utf8::is_valid(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*bytes));
}

// Copies one instruction file from the global home, or removes the profile's copy when the global
// file is gone, so that instructions the user has deleted do not stay in force.
Status mirror_instruction_file(const fs::path& global_home, const fs::path& home, const char* name) {
  const fs::path source = global_home / name;
  auto text = read_text_if_present(source);
  if (!text) return fail("failed to read global Codex instructions " + shown(source) + ": " + text.error());
  // The outer result was checked above; this tests the optional inside it. An existing but empty
  // file therefore still gets written as an empty copy.
  if (*text) return write_restricted_file(home / name, **text);
  return remove_path_if_exists(home / name);
}

// The entries of a folder as (name, path), in listing order.
Result<std::vector<fs::path>> list_entries(const fs::path& folder, const std::string& folder_failure,
                                           const std::string& entry_failure) {
  // Returns bare file names, which the caller joins to a folder of its choice. The listing is
  // complete before the caller acts on it, so mirror_skills can remove entries without disturbing
  // a running iterator.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(folder_failure + shown(folder) + ": " + common::os_error_text(ec));
  std::vector<fs::path> names;
  // A failing increment sets ec and turns the iterator into the end iterator, so the loop stops
  // and the check below sees the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename());
  if (ec) return fail(entry_failure + shown(folder) + ": " + common::os_error_text(ec));
  return names;
}

// The profile's skills follow the global ones; ".system" belongs to the profile and is never
// touched. Only entries directly inside the profile's own (real) skills folder are removed.
Status mirror_skills(const fs::path& global_home, const fs::path& home) {
  const fs::path source = global_home / "skills";
  std::error_code ec;
  // Also taken when the folder cannot be examined. It returns success before the target is
  // touched, so skills copied earlier stay in the profile. A link to a folder passes, because
  // is_directory follows links.
  if (!fs::is_directory(source, ec)) return {};
  const fs::path target = home / "skills";
  TRY(ensure_real_folder(target, "failed to create managed Codex skills folder " + shown(target) + ": "));
  const auto wanted = TRY(list_entries(source, "failed to read global Codex skills folder ",
                                       "failed to read global Codex skills folder entry "));
  const auto present = TRY(list_entries(target, "failed to read managed Codex skills folder ",
                                        "failed to read managed Codex skills folder entry "));
  const std::set<std::string> wanted_names = [&] {
    std::set<std::string> names;
    for (const auto& name : wanted) names.insert(name.native());
    return names;
  }();
  // First pass, removing what is no longer global. With global skills a and b and profile entries
  // b, c and .system, only c goes here; the second pass then copies a and b afresh.
  for (const auto& name : present)
    if (name != ".system" && !wanted_names.contains(name.native())) TRY(remove_path_if_exists(target / name));
  for (const auto& name : wanted) {
    if (name == ".system") continue;
    // The old copy goes first, so that a file deleted inside a global skill does not linger in the
    // profile's copy.
    TRY(remove_path_if_exists(target / name));
    TRY(copy_path(source / name, target / name));
  }
  return {};
}

// The profile's folder holds its login: the profiles' folder and the profile's own are private to
// the user (made so when an earlier version left them open).
// A failure reads as the home's own creation failure: callers classify these texts, and a path
// in them could read as a login problem.
Status make_profile_folder_private(const fs::path& runtime_root, std::string_view profile_id,
                                   std::string_view failure_prefix) {
  const fs::path profiles = runtime_root / "login-profiles";
  // The outer folder comes first because the second lies inside it: for the id p1 these are
  // login-profiles, then login-profiles/p1.
  for (const fs::path& folder : {profiles, profiles / std::string(profile_id)})
    if (Status made = common::make_private_dir(folder); !made) return fail(std::string(failure_prefix) + made.error());
  return {};
}

// Creates missing parents too, and a folder that already exists counts as success. The prefix is
// used as given, so it must bring its own separator.
Status create_folder(const fs::path& folder, const std::string& failure_prefix) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(failure_prefix + common::os_error_text(ec));
  return {};
}

fs::path profile_root(const fs::path& runtime_root, std::string_view profile_id) {
  return runtime_root / "login-profiles" / std::string(profile_id);
}

// Makes a folder that holds a secret (or leads to one) private to the user.
Status make_private(const fs::path& folder) {
  std::error_code ec;
  // Replaces the whole mode with read, write and search for the owner (0700), so rights that group
  // or others had before are dropped.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace | fs::perm_options::nofollow, ec);
  if (ec) return fail("failed to restrict " + shown(folder) + ": " + common::os_error_text(ec));
  return {};
}

// The profile's own folder, a real folder private to the user, with its home below it.
Status prepare_private_home(const fs::path& runtime_root, std::string_view profile_id, const fs::path& home,
                            std::string_view create_failure_prefix) {
  // Works from the outside in: the profile's folder is made real and private before the home is
  // created below it, so the home is not reachable by others even for a moment.
  const fs::path root = profile_root(runtime_root, profile_id);
  TRY(ensure_real_folder(root, create_failure_prefix));
  TRY(make_private(root));
  TRY(ensure_real_folder(home, create_failure_prefix));
  return make_private(home);
}

}  // namespace

// Path building below does no checking of its own. An empty id would name the folder of all
// profiles, and ".." would lead to the runtime root.
Status check_home_profile_id(std::string_view profile_id) {
  if (is_plain_profile_id(profile_id)) return {};
  return fail("invalid login profile id for a runtime home: " + std::string(profile_id));
}

fs::path codex_profile_home(const fs::path& runtime_root, std::string_view profile_id) {
  return runtime_root / "login-profiles" / std::string(profile_id) / "codex-home";
}

fs::path opencode_profile_root(const fs::path& runtime_root, std::string_view profile_id) {
  return runtime_root / "login-profiles" / std::string(profile_id) / "opencode";
}

// Leaves out the profile's own home because it would be both source and target: mirror_skills
// would remove a skill and then try to copy it from the place just emptied.
std::optional<fs::path> global_codex_home(const fs::path& profile_home) {
  if (const char* value = std::getenv("CODEX_HOME"); value && common::utf8::is_valid(value)) {
    const std::string_view trimmed = common::utf8::trim(value);
    // A CODEX_HOME that names the profile's home is passed over rather than ending the search, so
    // ~/.codex still gets its turn.
    if (!trimmed.empty() && !same_path(fs::path(std::string(trimmed)), profile_home)) return fs::path(std::string(trimmed));
  }
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  fs::path fallback = *home / ".codex";
  if (same_path(fallback, profile_home)) return std::nullopt;
  return fallback;
}

std::optional<fs::path> global_opencode_config_dir() {
  // Unlike CODEX_HOME above, this value is neither trimmed nor checked for UTF-8.
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value && *value) return fs::path(value) / "opencode";
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "opencode";
}

// Drops the user's own choice of login store and puts the file store first. Given the lines model
// = "x", cli_auth_credentials_store = "keyring" and [tools], the result is the file store line, an
// empty line, model = "x" and [tools].
std::string codex_profile_config(std::string_view global_config) {
  std::vector<std::string_view> kept;
  bool top_level = true;
  for (std::string_view line : common::split_lines(global_config)) {
    const std::string_view stripped = common::utf8::trim_start(line);
    // Keys after a section header belong to that section, so the flag is never set back to true.
    if (!stripped.empty() && stripped.front() == '[') top_level = false;
    // The key must be followed by "=", with or without spaces before it. A longer key such as
    // cli_auth_credentials_store_x leaves "_x = ..." after the prefix and is kept.
    const bool assigns_store = top_level && stripped.starts_with(kStoreKey) &&
                               common::utf8::trim_start(stripped.substr(kStoreKey.size())).starts_with('=');
    if (!assigns_store) kept.push_back(line);
  }
  // The line has to come before the kept text: placed after a section header, it would become a
  // key of that section.
  std::string out(kCodexFileStoreLine);
  out += '\n';
  if (kept.empty()) return out;
  out += '\n';
  for (std::string_view line : kept) {
    out += line;
    out += '\n';
  }
  return out;
}

Result<fs::path> prepare_codex_profile_home(const fs::path& runtime_root, std::string_view profile_id) {
  TRY(check_home_profile_id(profile_id));
  TRY(make_profile_folder_private(runtime_root, profile_id, "failed to create profile CODEX_HOME: "));
  const fs::path home = codex_profile_home(runtime_root, profile_id);
  const std::optional<fs::path> global_home = global_codex_home(home);

  // The guard is held until the function returns, so it covers both the refresh of the
  // configuration and the removal and copying of skills.
  auto guard = codex_profile_sync_lock().lock();
  if (!guard) return fail("failed to lock Codex profile sync: " + guard.error());

  TRY(prepare_private_home(runtime_root, profile_id, home, "failed to create profile CODEX_HOME: "));
  // With nothing to mirror, the configuration is reduced to the store line, while instruction
  // files and skills already in the home are left alone.
  if (!global_home) {
    TRY(write_restricted_file(home / "config.toml", std::string(kCodexFileStoreLine) + "\n"));
    return home;
  }
  const fs::path global_config = *global_home / "config.toml";
  auto config = read_text_if_present(global_config);
  if (!config) return fail("failed to read global Codex config " + shown(global_config) + ": " + config.error());
  // A missing global configuration counts as an empty one, so the file store line is written
  // either way.
  TRY(write_restricted_file(home / "config.toml", codex_profile_config(config->value_or(""))));

  TRY(mirror_instruction_file(*global_home, home, "AGENTS.override.md"));
  TRY(mirror_instruction_file(*global_home, home, "AGENTS.md"));
  TRY(mirror_skills(*global_home, home));
  return home;
}

// The home is prepared first, since auth.json needs its folder. The text is built as a JSON value
// and then serialised, instead of being pasted together around the key.
Result<fs::path> prepare_codex_key_home(const fs::path& runtime_root, std::string_view profile_id, std::string_view key) {
  const fs::path home = TRY(prepare_codex_profile_home(runtime_root, profile_id));
  TRY(write_restricted_file(home / "auth.json",
                            common::to_compact(common::Json{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", key}})));
  return home;
}

Result<OpenCodeProfileHome> prepare_opencode_profile_home(const fs::path& runtime_root, std::string_view profile_id,
                                                          std::string_view secret) {
  TRY(check_home_profile_id(profile_id));
  const fs::path root = opencode_profile_root(runtime_root, profile_id);
  TRY(make_profile_folder_private(runtime_root, profile_id,
                                  "failed to create OpenCode profile directory " + shown(root) + ": "));
  // Forms paths only; nothing is created yet. The values are matched to the struct's fields by
  // position, so the order must follow the declaration: data, config, state, cache, auth_file.
  OpenCodeProfileHome out{root / "data", root / "config", root / "state", root / "cache",
                          root / "data" / "opencode" / "auth.json"};
  TRY(prepare_private_home(runtime_root, profile_id, root,
                           "failed to create OpenCode profile directory " + shown(root) + ": "));
  for (const fs::path* folder : {&out.data, &out.config, &out.state, &out.cache})
    TRY(create_folder(*folder, "failed to create OpenCode profile directory " + shown(*folder) + ": "));

  const fs::path mirror = out.config / "opencode";
  const std::optional<fs::path> global = global_opencode_config_dir();
  std::error_code ec;
  if (!global) {
    TRY(remove_path_if_exists(mirror));
  } else if (!same_path(*global, mirror)) {
    // Removed before the check below, so a global folder that has disappeared leaves no old mirror
    // behind.
    TRY(remove_path_if_exists(mirror));
    if (fs::is_directory(*global, ec)) {
      // A linked global folder is copied as the folder it points at: a link in the mirror would let
      // OpenCode write into the user's own configuration.
      fs::path source = *global;
      if (fs::is_symlink(fs::symlink_status(*global, ec))) source = fs::canonical(*global, ec);
      if (ec) source = *global;
      TRY(copy_path(source, mirror));
    }
  }
  TRY(create_folder(out.auth_file.parent_path(), "failed to create OpenCode auth directory: "));
  // Runs last, when the auth folder exists. An auth file that OpenCode has rewritten since the
  // last preparation is kept, and secret goes unused.
  TRY(seed_auth_file(out.auth_file, secret));
  return out;
}

Status seed_auth_file(const fs::path& auth_file, std::string_view secret) {
  std::error_code ec;
  // Looks at the entry itself without following links, so even a link whose target is missing
  // counts as present and is not written over.
  if (fs::exists(fs::symlink_status(auth_file, ec))) return {};
  return write_restricted_file(auth_file, secret);
}

// Overwrites where seed_auth_file would keep. It does not mirror settings, so a home first created
// here gets its config.toml, instructions and skills from the next prepare_codex_profile_home.
Status replace_codex_auth_file(const fs::path& runtime_root, std::string_view profile_id, std::string_view secret) {
  TRY(check_home_profile_id(profile_id));
  TRY(make_profile_folder_private(runtime_root, profile_id, "failed to create profile CODEX_HOME: "));
  const fs::path home = codex_profile_home(runtime_root, profile_id);
  TRY(prepare_private_home(runtime_root, profile_id, home, "failed to create profile CODEX_HOME: "));
  return write_restricted_file(home / "auth.json", secret);
}

Status remove_profile_homes(const fs::path& runtime_root, std::string_view profile_id) {
  // Matters most here, because the path formed from the id is removed with its whole contents.
  TRY(check_home_profile_id(profile_id));
  return remove_path_if_exists(profile_root(runtime_root, profile_id));
}

}  // namespace login_profiles
