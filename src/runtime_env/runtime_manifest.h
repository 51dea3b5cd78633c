// The runtime manifest: which version of each managed runtime component (node, claude-sdk, codex,
// opencode) the application pins, and where the verified archive of each one is published, with the
// archive's SHA-256 and the fingerprint of the tree it unpacks to. The manifest is a JSON text
// compiled into the executable (runtime-manifest.json beside this file). In a development or
// testing build the file named by QUILLBAY_RUNTIME_MANIFEST replaces it; a packaged build ignores
// that variable.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace managed_runtime {

// The platform this build installs archives for. Never detected at run time.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct RuntimePlatformArchive {
  std::string url;          // used exactly as written
  std::string sha256;       // of the archive file
  std::string tree_sha256;  // install-tree fingerprint of the unpacked archive ("treeSha256")
};

struct RuntimeComponentSpec {
  std::string version;
  std::map<std::string, RuntimePlatformArchive> platforms;  // platform key -> archive
};

struct RuntimeManifest {
  uint32_t schema = 0;
  std::map<std::string, RuntimeComponentSpec> components;
};

// Reads manifest text. Failures: "Invalid runtime manifest: {reader's text}" (bad JSON, missing or
// duplicate key, wrong type; with its line and column, json_read::read_text) and "Unsupported runtime manifest schema: {n}" for a schema other than 1.
// Unknown keys ("releaseBase", "bundledRipgrepVersion") are skipped. A record may also be written as
// an array of its fields in declaration order.
Result<RuntimeManifest> parse_runtime_manifest(std::string_view text);

// The text compiled into the executable.
std::string_view embedded_manifest_text();

// True in builds where QUILLBAY_RUNTIME_MANIFEST may replace the embedded manifest.
bool manifest_override_enabled();

// The manifest of this process, parsed on first use and kept for the life of the process. A parse
// failure is returned and nothing is kept, so the next caller parses again. Thread-safe: callers
// that arrive during the parse wait for it.
Result<const RuntimeManifest*> process_manifest();

// The component's spec (exact, case-sensitive name) or "Unknown managed runtime component: {name}".
Result<const RuntimeComponentSpec*> component_spec(const RuntimeManifest& manifest, std::string_view component);

// The component's archive for kPlatformKey, with both digests present. Failures:
// "No managed {component} runtime is published for {platform}.",
// "Managed {component} runtime {version} has not been published for {platform} yet (missing checksum
// in runtime manifest). Run the runtime archive build during release." (and the same with "missing
// extracted-tree fingerprint") when a digest is blank.
Result<const RuntimePlatformArchive*> platform_archive(const RuntimeManifest& manifest, std::string_view component);

// The same two lookups on the process manifest; its parse error is returned unchanged.
Result<const RuntimeComponentSpec*> component_spec(std::string_view component);
Result<const RuntimePlatformArchive*> platform_archive(std::string_view component);

}  // namespace managed_runtime
