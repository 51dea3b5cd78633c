// The real managed runtime archives, served by a loopback release host: the pinned components are
// packed by tools/pack-runtime-archives (npm's cache and the finished archives kept in the peers
// cache, so a warm run downloads and packs nothing) into a folder of the host's own, with a runtime
// manifest whose URLs name the host. Point the application at it with QUILLBAY_RUNTIME_MANIFEST
// (a development build reads it instead of the embedded manifest); it then installs the runtimes
// through its own install path. Nothing is served until serve() is called for an archive.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/http_file_server.h"
#include "support/temp_dir.h"

namespace test_support {

class RealRuntimeHost {
 public:
  // Packs (or reuses) the named components (every one when none is named); the manifest lists only
  // those. On failure, skip_reason() (npm unreachable and nothing cached) or failure() says why
  // and nothing is served.
  explicit RealRuntimeHost(const std::vector<std::string>& components = {});

  bool ready() const { return skip_reason_.empty() && failure_.empty(); }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& failure() const { return failure_; }

  // The folder the archives are packed into.
  const std::filesystem::path& packed_dir() const { return out_.path(); }
  // runtime-manifest.json in that folder, naming this host's URLs.
  std::filesystem::path manifest() const { return out_.path() / "runtime-manifest.json"; }
  std::string base_url() const { return server_.base_url(); }

  // Serves every packed archive whose file name passes the filter (all when it is empty); the file
  // names read "quillbay-runtime-<component>-<version>-linux-x86_64.tar.gz".
  void serve(const std::function<bool(const std::string& file_name)>& filter = {});
  // serve(filter), then names this host's manifest in this process's QUILLBAY_RUNTIME_MANIFEST. A
  // process reads its manifest once, so a test suite calls this before anything installs. Does
  // nothing when packing failed.
  void serve_to_this_process(const std::function<bool(const std::string& file_name)>& filter = {});
  // Requests the host has seen for an archive file name.
  int requests(const std::string& file_name) const { return server_.requests("/runtime/" + file_name); }

 private:
  TempDir out_;
  HttpFileServer server_;
  std::string skip_reason_, failure_;
};

}  // namespace test_support
