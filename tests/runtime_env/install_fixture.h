// A loopback release host for install tests: archives made by the test are published on an
// HttpFileServer and listed in a manifest of the test's own, with their digests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "runtime_env/managed_runtime.h"
#include "runtime_env/runtime_archive.h"
#include "runtime_env/test_archives.h"
#include "support/http_file_server.h"
#include "support/temp_dir.h"
#include "support/thread_census.h"

namespace test_archives {

class InstallFixture : public test_support::ThreadsEndWithTheTest, public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  test_support::HttpFileServer server;
  managed_runtime::RuntimeManifest manifest{1, {}};
  std::mutex events_mutex;
  std::vector<managed_runtime::RuntimeDownloadProgress> events;

  managed_runtime::InstallSite site() {
    managed_runtime::InstallSite s;
    s.manifest = &manifest;
    s.data_dir = tmp / "data";
    s.progress = [this](const managed_runtime::RuntimeDownloadProgress& p) {
      std::lock_guard lock(events_mutex);
      events.push_back(p);
    };
    return s;
  }

  std::filesystem::path runtime_dir(const std::string& component) { return tmp / "data/runtime" / component; }
  std::filesystem::path install_dir(const std::string& component) { return runtime_dir(component) / "1.0.0"; }

  // Writes the archive, serves it at /<name> and lists it for the component with both digests.
  managed_runtime::RuntimePlatformArchive& publish(const std::string& component, const std::vector<Entry>& entries,
                                                   const std::string& name = "", test_support::HttpRoute route = {}) {
    std::string file_name = name.empty() ? component + ".tar.gz" : name;
    std::filesystem::path archive = tmp / "host" / file_name;
    std::filesystem::create_directories(archive.parent_path());
    write_tar_gz(archive, entries);
    route.file = archive;
    server.route("/" + file_name, route);
    auto& spec = manifest.components[component];
    spec.version = "1.0.0";
    auto& record = spec.platforms["linux-x86_64"];
    record.url = server.base_url() + "/" + file_name;
    record.sha256 = file_sha256(archive);
    record.tree_sha256 = tree_of(archive);
    if (record.tree_sha256.empty()) record.tree_sha256 = std::string(64, 'c');  // it never unpacks
    return record;
  }

  // The fingerprint of the tree the archive unpacks to (empty when it does not unpack).
  std::string tree_of(const std::filesystem::path& archive) {
    auto stage = tmp / ("tree-of-" + archive.filename().string());
    std::filesystem::remove_all(stage);
    std::filesystem::create_directories(stage);
    if (!runtime_archive::unpack_runtime_archive_file(archive, stage)) return "";
    return runtime_archive::install_tree_sha256(stage, {}).value_or("");
  }

  // Entries of runtime/<component> other than the installed version: spool, staging, backups.
  std::vector<std::string> leftovers(const std::string& component) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(runtime_dir(component))) return out;
    for (const auto& e : std::filesystem::directory_iterator(runtime_dir(component)))
      if (e.path().filename() != "1.0.0") out.push_back(e.path().filename().string());
    return out;
  }
};

}  // namespace test_archives
