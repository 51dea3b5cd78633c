// Installing managed runtimes from a loopback release host: the one GET, progress, digests, the
// swap, what a failure leaves behind, and the process-wide lock and validation cache.
#include "runtime_env/managed_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "runtime_env/install_fixture.h"
#include "support/file_text.h"

namespace {

namespace fs = std::filesystem;
using namespace test_archives;
using managed_runtime::InstallSite;

using test_support::read_text;

std::vector<Entry> node_tree(unsigned seed = 1) {
  return {exe("bin/node", "#!/bin/sh\necho v0\n"), file("lib/blob", noise(300000, seed)), soft_link("lib/current", "blob")};
}

class ManagedRuntimeInstall : public InstallFixture {};

TEST_F(ManagedRuntimeInstall, InstallsOnceWithOneProgressEventPerRead) {
  publish("node", node_tree());
  auto dir = managed_runtime::ensure_component(site(), "node");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, install_dir("node"));
  EXPECT_EQ(read_text(*dir / ".quillbay-runtime-ok"), "ok");
  EXPECT_EQ(read_text(*dir / "lib/blob").size(), 300000u);
  EXPECT_TRUE(fs::is_symlink(*dir / "lib/current"));

  uint64_t size = fs::file_size(tmp / "host/node.tar.gz");
  ASSERT_GE(events.size(), 2u);
  uint64_t previous = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e.component, "node");
    EXPECT_GT(e.received_bytes, previous);
    EXPECT_LE(e.received_bytes - previous, 65536u);
    EXPECT_EQ(e.total_bytes, size);
    previous = e.received_bytes;
  }
  EXPECT_EQ(previous, size);
  EXPECT_TRUE(leftovers("node").empty());

  // Installed and validated: later calls neither download nor fingerprint again.
  auto before = managed_runtime::validation_fingerprint_count();
  ASSERT_TRUE(managed_runtime::ensure_component(site(), "node"));
  ASSERT_TRUE(managed_runtime::ensure_component(site(), "node"));
  EXPECT_EQ(managed_runtime::validation_fingerprint_count() - before, 1u);
  EXPECT_EQ(server.requests("/node.tar.gz"), 1);
}

TEST_F(ManagedRuntimeInstall, ResponseWithoutLengthGivesNullTotals) {
  test_support::HttpRoute chunked;
  chunked.with_length = false;
  publish("node", node_tree(), "", chunked);
  ASSERT_TRUE(managed_runtime::ensure_component(site(), "node"));
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.total_bytes, std::nullopt);
}

TEST_F(ManagedRuntimeInstall, FollowsARedirectAndAcceptsDigestsInAnyCaseWithBlanks) {
  auto& record = publish("node", node_tree());
  test_support::HttpRoute moved;
  moved.status = 302;
  moved.location = record.url;
  server.route("/moved", moved);
  record.url = server.base_url() + "/moved";
  for (char& c : record.sha256) c = static_cast<char>(std::toupper(c));
  record.tree_sha256 = "  " + record.tree_sha256 + "\t";
  auto dir = managed_runtime::ensure_component(site(), "node");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(server.requests("/moved"), 1);
  EXPECT_EQ(server.requests("/node.tar.gz"), 1);
}

struct FailureCase {
  std::string name;
  std::vector<Entry> entries;      // the replacement archive
  std::string expected_prefix;     // of the error ({url}, {staging} and {digest} are filled in)
  enum Twist { none, wrong_sha, wrong_tree, status_404, status_304, redirect_ftp, redirect_loop } twist = none;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class InstallFailure : public InstallFixture, public ::testing::WithParamInterface<FailureCase> {};

// Every failure before the swap leaves the previous install usable and nothing else behind.
TEST_P(InstallFailure, LeavesThePreviousInstallAlone) {
  const FailureCase& c = GetParam();
  publish("node", node_tree(1));
  ASSERT_TRUE(managed_runtime::ensure_component(site(), "node"));
  auto tree_before = runtime_archive::install_tree_sha256(install_dir("node"), {}).value();

  auto& record = publish("node", c.entries, "next.tar.gz");
  std::string expected = c.expected_prefix;
  auto fill = [&](const std::string& key, const std::string& value) {
    if (auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
  };
  test_support::HttpRoute route;
  switch (c.twist) {
    case FailureCase::wrong_sha: record.sha256 = std::string(64, 'a'); break;
    case FailureCase::wrong_tree: record.tree_sha256 = std::string(64, 'b'); break;
    case FailureCase::status_404: record.url = server.base_url() + "/gone"; break;
    case FailureCase::status_304:
      route.status = 304;
      server.route("/cached", route);
      record.url = server.base_url() + "/cached";
      break;
    case FailureCase::redirect_ftp:
      route.status = 301, route.location = "ftp://127.0.0.1/next.tar.gz";
      server.route("/to-ftp", route);
      record.url = server.base_url() + "/to-ftp";
      break;
    case FailureCase::redirect_loop:
      route.status = 302, route.location = server.base_url() + "/loop";
      server.route("/loop", route);
      record.url = server.base_url() + "/loop";
      break;
    case FailureCase::none: break;
  }
  fill("{url}", record.url);
  fill("{digest}", record.tree_sha256);

  auto lock = managed_runtime::lock_installs();
  ASSERT_TRUE(lock);
  auto result = managed_runtime::download_and_install(site(), "node");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(expected)) << result.error() << "\nexpected: " << expected;
  EXPECT_EQ(read_text(install_dir("node") / ".quillbay-runtime-ok"), "ok");
  EXPECT_EQ(runtime_archive::install_tree_sha256(install_dir("node"), {}).value(), tree_before);
  EXPECT_TRUE(leftovers("node").empty()) << ::testing::PrintToString(leftovers("node"));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, InstallFailure,
    ::testing::Values(
        FailureCase{"WrongArchiveDigest", node_tree(2),
                    "Checksum mismatch for downloaded runtime archive: expected " + std::string(64, 'a') + ", got ",
                    FailureCase::wrong_sha},
        FailureCase{"WrongTreeDigest", node_tree(2),
                    "Extracted runtime content fingerprint mismatch: expected " + std::string(64, 'b') + ", got ",
                    FailureCase::wrong_tree},
        FailureCase{"MissingRequiredFile", {file("lib/blob", "x")}, "Managed node runtime is incomplete: required file "},
        FailureCase{"RequiredFileNotExecutable", {file("bin/node", "x", 0644)}, "Managed node runtime is incomplete: required file "},
        FailureCase{"OnlyMetadataAndTraversalNames", {exe("._node"), exe("bin/../node"), exe("bin/._node"), exe("../bin/node")},
                    "Managed node runtime is incomplete: required file "},
        FailureCase{"Fifo", {exe("bin/node"), fifo("bin/pipe")}, "Could not unpack runtime archive: bin/pipe: "},
        FailureCase{"LinkEscape", {exe("bin/node"), soft_link("out", "/tmp"), file("out/quillbay-escape", "x")},
                    "Could not unpack runtime archive: out/quillbay-escape: "},
        FailureCase{"HardLinkEscape", {exe("bin/node"), hard_link("pw", "/etc/passwd")}, "Could not unpack runtime archive: pw: "},
        FailureCase{"NotFound", node_tree(2), "Download failed for {url}: HTTP 404 Not Found", FailureCase::status_404},
        FailureCase{"NotModified", node_tree(2), "Download failed for {url}: HTTP 304 Not Modified", FailureCase::status_304},
        FailureCase{"RedirectToAnotherScheme", node_tree(2), "Download failed for {url}: ", FailureCase::redirect_ftp},
        FailureCase{"RedirectLoop", node_tree(2), "Download failed for {url}: ", FailureCase::redirect_loop}),
    [](const auto& info) { return info.param.name; });

TEST_F(ManagedRuntimeInstall, TwoCallersDownloadOnceAndEightValidateOnce) {
  test_support::HttpRoute slow;
  slow.delay = std::chrono::milliseconds(300);  // both callers are waiting before the archive arrives
  publish("node", node_tree(), "", slow);
  auto before = managed_runtime::validation_fingerprint_count();
  std::vector<Result<fs::path>> results(2);
  {
    std::jthread a([&] { results[0] = managed_runtime::ensure_component(site(), "node"); });
    std::jthread b([&] { results[1] = managed_runtime::ensure_component(site(), "node"); });
  }
  for (const auto& r : results) ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.requests("/node.tar.gz"), 1);
  // The caller that waited validated the new install: one fingerprint.
  EXPECT_EQ(managed_runtime::validation_fingerprint_count() - before, 1u);

  // A new install drops its cache entries; eight threads asking at once share one fingerprint.
  {
    auto lock = managed_runtime::lock_installs();
    ASSERT_TRUE(managed_runtime::download_and_install(site(), "node"));
  }
  before = managed_runtime::validation_fingerprint_count();
  std::vector<int> installed(8, 0);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        auto dir = managed_runtime::installed_component_dir(site(), "node");
        installed[i] = dir && dir->has_value();
      });
  }
  EXPECT_EQ(installed, std::vector<int>(8, 1));
  EXPECT_EQ(managed_runtime::validation_fingerprint_count() - before, 1u);
}

TEST_F(ManagedRuntimeInstall, MissingMarkerMeansReplacedByAFreshDownload) {
  publish("node", node_tree());
  ASSERT_TRUE(managed_runtime::ensure_component(site(), "node"));
  fs::remove(install_dir("node") / ".quillbay-runtime-ok");
  std::ofstream(install_dir("node") / "stray") << "old tree";
  auto dir = managed_runtime::ensure_component(site(), "node");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(server.requests("/node.tar.gz"), 2);
  EXPECT_FALSE(fs::exists(install_dir("node") / "stray"));
  EXPECT_EQ(read_text(install_dir("node") / ".quillbay-runtime-ok"), "ok");
  EXPECT_TRUE(leftovers("node").empty());
}

TEST_F(ManagedRuntimeInstall, AValidatedInstallStaysTrustedForTheProcess) {
  auto& record = publish("node", node_tree());
  ASSERT_TRUE(managed_runtime::ensure_component(site(), "node"));
  auto validated = managed_runtime::installed_component_dir(site(), "node");
  ASSERT_TRUE(validated && validated->has_value());
  std::ofstream(install_dir("node") / ".DS_Store") << "";
  auto still = managed_runtime::installed_component_dir(site(), "node");
  ASSERT_TRUE(still && still->has_value());
  // What the next process would compute:
  auto fresh = managed_runtime::validate_install_fingerprint_uncached(install_dir("node"), record.tree_sha256, {});
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().starts_with("Managed runtime content fingerprint mismatch: expected " + record.tree_sha256 + ", got "))
      << fresh.error();
}

TEST_F(ManagedRuntimeInstall, UnresolvableComponents) {
  publish("node", node_tree());
  auto unknown = managed_runtime::installed_component_dir(site(), "Node");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown managed runtime component: Node");

  manifest.components["node"].platforms["linux-x86_64"].sha256 = "   ";
  auto unpublished = managed_runtime::ensure_component(site(), "node");
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error(),
            "Managed node runtime 1.0.0 has not been published for linux-x86_64 yet (missing checksum in runtime "
            "manifest). Run the runtime archive build during release.");

  InstallSite nowhere = site();
  nowhere.data_dir.clear();
  auto no_data = managed_runtime::component_install_dir(nowhere, "node");
  ASSERT_FALSE(no_data);
  EXPECT_TRUE(no_data.error().starts_with("Could not resolve app data dir: ")) << no_data.error();
  EXPECT_EQ(server.requests("/node.tar.gz"), 0);
}

TEST(RequiredFiles, CheckedInOrderFollowingLinks) {
  test_support::TempDir t;
  auto dir = t.path();
  auto check = [&](const char* component) { return managed_runtime::validate_component_install(component, dir); };
  EXPECT_EQ(check("opencode").error(),
            "Managed opencode runtime is incomplete: required file " + (dir / "bin/opencode").string() + " is missing.");
  fs::create_directories(dir / "real");
  std::ofstream(dir / "real/opencode") << "x";
  fs::permissions(dir / "real/opencode", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "bin");
  fs::create_symlink("../real/opencode", dir / "bin/opencode");
  EXPECT_EQ(check("opencode").error(),
            "Managed opencode runtime is incomplete: required file " + (dir / "bin/opencode").string() + " is not executable.");
  fs::permissions(dir / "real/opencode", fs::perms::owner_all);
  EXPECT_EQ(check("opencode").error(),
            "Managed opencode runtime is incomplete: required file " + (dir / "bin/rg").string() + " is missing.");
  EXPECT_EQ(check("claude-sdk").error(),
            "Managed claude-sdk runtime is incomplete: required file " +
                (dir / "node_modules/@anthropic-ai/claude-agent-sdk/sdk.mjs").string() + " is missing.");
  EXPECT_EQ(check("python").error(), "Unknown managed runtime component: python");
}

}  // namespace
