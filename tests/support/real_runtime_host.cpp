/*
 * Runs the packing script once, on construction, and later publishes the resulting archives as
 * routes of the loopback server. The script is given the server's base URL plus /runtime, so the
 * routes must keep that same prefix for the manifest's links to resolve. The outcome is kept as
 * two strings, and serving does nothing unless both are empty.
 */
#include "support/real_runtime_host.h"

#include <stdlib.h>

#include "support/peers_cache.h"
#include "support/run_command.h"

namespace test_support {

namespace fs = std::filesystem;

RealRuntimeHost::RealRuntimeHost(const std::vector<std::string>& components) {
  std::vector<std::string> argv = {"bash", std::string(QB_SOURCE_DIR) + "/tools/pack-runtime-archives", "--build-dir",
                                   fs::path(QB_RUNTIME_ARCHIVE_TOOL_PATH).parent_path().string(), "--out",
                                   out_.path().string(), "--base-url", server_.base_url() + "/runtime", "--npm-cache",
                                   peers_cache().string()};
  for (const std::string& component : components) argv.insert(argv.end(), {"--component", component});
  auto packed = run_command(argv);
  // Exit code 3 alone becomes a reason to skip; other nonzero codes count as failures.
  if (packed.exit_code == 3) skip_reason_ = "npm registry unreachable and no archives cached: " + packed.err;
  else if (packed.exit_code != 0) failure_ = "pack-runtime-archives failed: " + packed.err;
}

void RealRuntimeHost::serve(const std::function<bool(const std::string&)>& filter) {
  if (!ready()) return;
  for (const auto& entry : fs::directory_iterator(out_.path())) {
    const std::string name = entry.path().filename().string();
    // The folder also holds the manifest, which the suffix test keeps from being routed.
    if (!name.ends_with(".tar.gz") || (filter && !filter(name))) continue;
    HttpRoute route;
    route.file = entry.path();
    server_.route("/runtime/" + name, route);
  }
}

void RealRuntimeHost::serve_to_this_process(const std::function<bool(const std::string&)>& filter) {
  if (!ready()) return;
  serve(filter);
  ::setenv("QUILLBAY_RUNTIME_MANIFEST", manifest().c_str(), 1);
}

}  // namespace test_support
