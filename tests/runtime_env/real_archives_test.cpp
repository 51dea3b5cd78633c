// The real runtime archives, packed from npm by tools/pack-runtime-archives (cached outside the
// checkout), served on loopback: their digests are the embedded manifest's, packing is reproducible,
// and every component repairs to "ready" and runs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/file_io.h"
#include "runtime_env/runtime_archive.h"
#include "runtime_env/runtime_doctor.h"
#include "runtime_env/runtime_manifest.h"
#include "runtime_env/test_archives.h"
#include "support/real_runtime_host.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using managed_runtime::RuntimeManifest;

// One packing run shared by the tests of a process: the tool reuses its cache, so it only links the
// archives into a folder of this process and writes the manifest with this host's address.
class RealArchives : public ::testing::Test {
 protected:
  // These statics live in the base fixture, so the parameterised suite below uses the same three.
  // Each suite's SetUpTestSuite builds a new host, and its TearDownTestSuite drops it.
  static inline std::unique_ptr<test_support::RealRuntimeHost> host;
  static inline std::optional<RuntimeManifest> manifest;
  static inline std::string manifest_error;

  // Runs once per suite, before any SetUp, and reports nothing itself: an early return leaves the
  // host or manifest_error holding the reason, and SetUp turns that into a skip or a failure for
  // each test.
  static void SetUpTestSuite() {
    host = std::make_unique<test_support::RealRuntimeHost>();
    if (!host->ready()) return;
    auto parsed = managed_runtime::parse_runtime_manifest(common::read_file_bytes(host->manifest()).value());
    if (!parsed) {
      manifest_error = parsed.error();
      return;
    }
    manifest = std::move(*parsed);
    // Serving starts only after the manifest has parsed, so a rejected manifest leaves nothing to
    // download from.
    host->serve();
  }
  static void TearDownTestSuite() { host.reset(); }
  // A skip reason is checked first, so a machine that cannot run these tests skips instead of
  // failing. Once all three checks pass, a test body may dereference manifest without testing it.
  void SetUp() override {
    if (!host->skip_reason().empty()) GTEST_SKIP() << host->skip_reason();
    ASSERT_TRUE(host->failure().empty()) << host->failure();
    ASSERT_TRUE(manifest_error.empty()) << manifest_error;
  }
  // Uses at(), which throws on an unknown component or platform, where operator[] would quietly
  // insert an empty record. The reference points into the shared manifest.
  static const managed_runtime::RuntimePlatformArchive& archive(const std::string& component) {
    return manifest->components.at(component).platforms.at("linux-x86_64");
  }
};

TEST_F(RealArchives, DigestsAreTheEmbeddedManifests) {
  auto embedded = managed_runtime::parse_runtime_manifest(managed_runtime::embedded_manifest_text()).value();
  // The loop walks the packed manifest only, so a component missing from it would go unnoticed
  // without this count.
  ASSERT_EQ(manifest->components.size(), 4u);
  for (const auto& [name, spec] : manifest->components) {
    SCOPED_TRACE(name);
    const auto& ours = embedded.components.at(name);
    EXPECT_EQ(spec.version, ours.version);
    const auto& theirs = ours.platforms.at("linux-x86_64");
    EXPECT_EQ(archive(name).sha256, theirs.sha256);
    EXPECT_EQ(archive(name).tree_sha256, theirs.tree_sha256);
    // The two manifests name different hosts, so only the last part of the URL can match. The next
    // check then pins the whole local address, built from that file name.
    EXPECT_EQ(fs::path(archive(name).url).filename(), fs::path(theirs.url).filename());
    EXPECT_EQ(archive(name).url, host->base_url() + "/runtime/" + fs::path(theirs.url).filename().string());
  }
}

TEST_F(RealArchives, RepackingTheUnpackedTreeGivesTheSameBytes) {
  fs::path archive_file = host->packed_dir() / fs::path(archive("node").url).filename();
  test_support::TempDir t;
  fs::create_directories(t / "tree");
  ASSERT_TRUE(runtime_archive::unpack_runtime_archive_file(archive_file, t / "tree"));
  ASSERT_TRUE(runtime_archive::write_reproducible_archive(t / "tree", t / "again.tar.gz"));
  // Equal digests need both directions to be exact: unpacking must keep everything the archive
  // records, and packing must add nothing that varies from run to run.
  EXPECT_EQ(test_archives::file_sha256(t / "again.tar.gz"), archive("node").sha256);
}

struct Runs {
  std::string component;
  // Joined to the install_dir of the repaired row, then started with --version.
  std::string program;  // relative to the install
  // Looked for anywhere in standard output, so text around the version does not matter.
  std::string version_output;
};
void PrintTo(const Runs& r, std::ostream* os) { *os << r.component; }

class RealArchiveRepair : public RealArchives, public ::testing::WithParamInterface<Runs> {};

TEST_P(RealArchiveRepair, RepairsToReadyAndRuns) {
  const Runs& r = GetParam();
  test_support::TempDir data;
  // The data folder is new and empty, so no earlier install can satisfy the repair. The site
  // points at the shared manifest, which must outlive it.
  managed_runtime::InstallSite site{&*manifest, data.path(), {}};
  auto row = runtime_readiness::repair_managed_runtime_component_blocking(site, r.component);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->status, runtime_readiness::DoctorStatus::ready) << row->detail;
  ASSERT_TRUE(row->install_dir);
  // Forcing makes the doctor hash the installed tree again and compare it with tree_sha256. The
  // label "x" only feeds the row's wording.
  auto forced = runtime_readiness::doctor_entry(site, r.component, "x", true);
  EXPECT_EQ(forced.status, runtime_readiness::DoctorStatus::ready) << forced.detail;
  auto ran = test_support::run_command({(fs::path(*row->install_dir) / r.program).string(), "--version"});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_NE(ran.out.find(r.version_output), std::string::npos) << ran.out << ran.err;
}

// The strings are what each program prints, which need not be the component's pinned version:
// claude-sdk is pinned at 0.3.207 while its executable answers 2.1.207.
INSTANTIATE_TEST_SUITE_P(Components, RealArchiveRepair,
                         ::testing::Values(Runs{"node", "bin/node", "v22.21.1"}, Runs{"codex", "bin/codex", "codex-cli 0.144.1"},
                                           Runs{"opencode", "bin/opencode", "1.18.3"},
                                           Runs{"claude-sdk", "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude", "2.1.207 (Claude Code)"}),
                         [](const auto& info) {
                           // Test names may not contain a dash, so "claude-sdk" becomes
                           // "claudesdk".
                           std::string name = info.param.component;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
