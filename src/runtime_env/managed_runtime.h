// Managed runtime installs: each pinned component of the runtime manifest lives in
// <data dir>/runtime/<component>/<version>/ and is trusted only with its marker file
// ".quillbay-runtime-ok" (content "ok"), its required files, and an install-tree fingerprint equal
// to the manifest's. Anything else is replaced by a fresh download: one GET of the archive, its
// SHA-256 checked while it streams to a spool file, unpacked into a staging directory, the tree's
// fingerprint checked, the marker written, then swapped into place (the old install set aside and
// removed only once the new one is in). A failure at any step before the swap leaves the previous
// install as it was and removes the spool and staging entries (".tmp" + 6 characters).
//
// Process-wide state: one install lock serialises every download and install; the validation cache
// computes each (install directory, expected fingerprint) once per process and shares the answer
// with threads that ask at the same time. Everything here blocks: call it from a blocking worker or
// a thread of your own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "runtime_env/runtime_manifest.h"

namespace managed_runtime {

// The payload of "managed-runtime:download": one per read of the archive body.
struct RuntimeDownloadProgress {
  std::string component;
  uint64_t received_bytes = 0;
  std::optional<uint64_t> total_bytes;  // the declared content length; none without one
};
using ProgressSink = std::function<void(const RuntimeDownloadProgress&)>;

// Where installs go and what they must match: the manifest, the application data directory (empty
// when the platform gave none) and the receiver of download progress (may be empty).
struct InstallSite {
  const RuntimeManifest* manifest = nullptr;
  std::filesystem::path data_dir;
  ProgressSink progress;
};

// The site of the running application: the process manifest (its parse error is returned), the
// application's data directory, and progress sent to the page as "managed-runtime:download".
Result<InstallSite> install_site(const app::AppHandle& app);

// {data dir}/runtime/{component}/{version}, whether or not it exists. Errors: the manifest lookup's,
// "Could not resolve app data dir: {}".
Result<std::filesystem::path> component_install_dir(const InstallSite& site, std::string_view component);

// The install directory when it holds a verified install (marker, required files, fingerprint through
// the validation cache); none when it does not. Errors only when the component cannot be resolved at
// all (unknown, unpublished, no data directory). Never downloads.
Result<std::optional<std::filesystem::path>> installed_component_dir(const InstallSite& site, std::string_view component);

// The verified install directory, downloading and installing first when needed; two threads that
// need the same missing component download it once. Extra error: "runtime install lock poisoned".
Result<std::filesystem::path> ensure_component(const InstallSite& site, std::string_view component);

// Downloads, verifies and installs the pinned archive unconditionally; returns the install directory.
// The caller holds the install lock (lock_installs()).
Result<std::filesystem::path> download_and_install(const InstallSite& site, std::string_view component);

// The component's required files in dir: "Managed {c} runtime is incomplete: required file {path} is
// missing." / "... is not executable.", "Could not inspect {path}: {}", and "Unknown managed runtime
// component: {c}" for a name outside the four.
Status validate_component_install(std::string_view component, const std::filesystem::path& dir);

// Fingerprints dir (skipping the staged files) and compares it with expected, trimmed and ignoring
// ASCII case: "Managed runtime content fingerprint mismatch: expected {expected as passed}, got {}."
Status validate_install_fingerprint_uncached(const std::filesystem::path& dir, std::string_view expected,
                                             std::span<const std::string_view> skip_list);

// The process-wide install lock. Held for a whole download and install.
using InstallLockGuard = common::PoisonMutex<int>::Guard;
Result<InstallLockGuard> lock_installs();

// Records a successful fingerprint of dir against expected (normalised) in the validation cache,
// replacing any entry of that key. Used by the forced doctor check.
void remember_validated_install(const std::filesystem::path& dir, std::string_view expected);

// How many fingerprints the validation cache has computed in this process (for tests and benchmarks).
uint64_t validation_fingerprint_count();

// The same operations for the running application (install_site(app) first; its error is returned).
Result<std::filesystem::path> ensure_component(const app::AppHandle& app, std::string_view component);
Result<std::optional<std::filesystem::path>> installed_component_dir(const app::AppHandle& app, std::string_view component);
Result<std::filesystem::path> component_install_dir(const app::AppHandle& app, std::string_view component);

}  // namespace managed_runtime
