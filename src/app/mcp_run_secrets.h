// The secrets with which running agents prove who they are to the MCP server. Each agent run gets
// one when its adapter child is started (handed over in QUILLBAY_MCP_TOKEN) and loses it when the
// run leaves the run registry; the server answers a request only when it presents a live secret,
// and takes the calling run, node and workspace from that secret alone.
//
// A secret is 256 bits from the system's random source (libsodium), written as "qbmcp_" and 64
// hexadecimal digits. Only its SHA-256 digest is kept, in memory: a presented value is looked up by
// its digest and confirmed with a constant-time comparison. Nothing is written anywhere.
//
// Thread-safe: one mutex, held only for a map lookup, insert or removal.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace app {

// Who is calling: the run the secret was issued to.
struct McpCaller {
  std::string run_id;
  std::string node_id;  // the run's assistant node
  std::optional<std::string> workspace_id;

  bool operator==(const McpCaller&) const = default;
};

class McpRunSecrets {
 public:
  // A fresh secret for the run, replacing any secret the run held before.
  std::string issue(std::string_view run_id, std::string_view node_id, const std::optional<std::string>& workspace_id);
  // Forgets the run's secret; a run without one is left alone.
  void revoke(std::string_view run_id);
  // The run a presented secret belongs to; none for a value that is not a live secret.
  std::optional<McpCaller> resolve(std::string_view presented) const;
  // Secrets alive now.
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, McpCaller> by_digest_;   // SHA-256 of the secret (raw bytes) -> run
  std::unordered_map<std::string, std::string> by_run_;    // run id -> digest
};

}  // namespace app
