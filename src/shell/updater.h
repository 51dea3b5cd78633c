// The self-updater. A release manifest is fetched from the configured endpoint (".../releases/
// latest.json") together with its detached minisign signature (the same URL with ".sig"), and is
// accepted only when that signature verifies with the updater's public key. The release file it
// names is accepted only when its own signature (from the manifest) verifies; nothing unverified is
// kept, installed or run.
//
// Manifest: {"version": "1.2.3", "notes": "...", "pub_date": "...",
//            "platforms": {"linux-x86_64": {"url": "...", "signature": "<minisign text, base64>"}}}
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace updater {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;           // base64 minisign public key
  std::string current_version;  // "0.3.4"
  std::filesystem::path staging_dir;
  std::string target = "linux-x86_64";
};

// The key in force: env_value (QUILLBAY_UPDATER_PUBKEY) trimmed, when it is set and not blank;
// else the configured key.
std::string pubkey_in_force(const std::string& configured, const char* env_value);

// Settings from the configuration's plugin settings, the environment and the cache directory.
Settings settings_from_config(const common::Json& plugin_settings, const std::string& current_version,
                              const std::filesystem::path& cache_dir);

struct Update {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};
common::Json to_json(const Update& update);

// Fetches and verifies the manifest. No value when the release is not newer than ours.
Result<std::optional<Update>> check(const Settings& settings);
// Downloads the release file, verifies it and keeps it in the staging folder; returns its path.
Result<std::filesystem::path> download(const Settings& settings, const Update& update);
// Installs a downloaded file after verifying it again: replaces the running AppImage when the
// application runs as one; other installations belong to the system's package manager.
Status install(const Settings& settings, const Update& update, const std::filesystem::path& staged);

// "a.b.c" newer than "x.y.z" (a leading "v" is allowed).
Result<bool> is_newer(const std::string& candidate, const std::string& current);

// GET of a URL into memory (at most max_bytes), failing on transport errors and HTTP status >= 400.
Result<std::string> http_get(const std::string& url, size_t max_bytes);

}  // namespace updater
