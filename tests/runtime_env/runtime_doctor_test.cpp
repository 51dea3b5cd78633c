// Runtime health rows and repair, through the functions and through the page's commands.
#include "runtime_env/runtime_doctor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ipc/command_registry.h"
#include "commands/page_commands.h"
#include "runtime_env/install_fixture.h"
#include "support/run_command.h"
#include "support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace test_archives;
using runtime_readiness::DoctorStatus;

// Includes bin/node because the doctor requires that file: without it, an installed node component
// counts as incomplete.
std::vector<Entry> small_node_tree() { return {exe("bin/node"), file("lib/x", "x")}; }

class RuntimeDoctor : public InstallFixture {
 protected:
  runtime_readiness::ManagedRuntimeDoctorEntry node_row(bool force) {
    return runtime_readiness::doctor_entry(site(), "node", "Node runtime", force);
  }
};

// The steps share one install and run in order, each starting from the state the one before it
// left. Moving or removing a step changes what the later ones see.
TEST_F(RuntimeDoctor, RowsFollowTheInstallState) {
  publish("node", small_node_tree());
  const std::string dir = install_dir("node").string();
  const std::string repair = " Repair will download a verified replacement.";
  struct Step {
    std::string name;
    // Runs just before the row is taken; steps that only change the force flag leave it empty.
    std::function<void()> change;
    bool force;
    DoctorStatus status;
    std::string detail;
  };
  // The added file separates the two kinds of check. Unforced, the row stays ready because the
  // tree is not hashed; forced, the fingerprint differs and the same install is reported missing.
  // Deleting bin/node is noticed without force, since required files are looked for each time.
  std::vector<Step> steps = {
      {"fresh", [] {}, false, DoctorStatus::missing,
       "Node runtime 1.0.0 is not installed yet. It downloads automatically on first use, or install it now."},
      {"installed", [&] { ASSERT_TRUE(managed_runtime::ensure_component(site(), "node")); }, false, DoctorStatus::ready,
       "Node runtime 1.0.0 installed at " + dir + "."},
      {"forced on a good install", [] {}, true, DoctorStatus::ready, "Node runtime 1.0.0 installed at " + dir + "."},
      {"file added, unforced", [&] { std::ofstream(install_dir("node") / "added") << "x"; }, false, DoctorStatus::ready,
       "Node runtime 1.0.0 installed at " + dir + "."},
      {"file added, forced", [] {}, true, DoctorStatus::missing,
       "Managed runtime content fingerprint mismatch: expected " + manifest.components["node"].platforms["linux-x86_64"].tree_sha256 +
           ", got "},
      {"bin/node deleted", [&] { fs::remove(install_dir("node") / "bin/node"); }, false, DoctorStatus::missing,
       "Managed node runtime is incomplete: required file " + dir + "/bin/node is missing." + repair},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // An ASSERT inside one of these lambdas returns from the lambda only, so after a failed
    // install the loop still goes on to check the row.
    step.change();
    auto row = node_row(step.force);
    EXPECT_EQ(row.status, step.status);
    // A prefix is enough here, because the mismatch message ends with the digest actually found,
    // which the table does not spell out.
    EXPECT_TRUE(row.detail.starts_with(step.detail)) << row.detail;
    EXPECT_TRUE(row.downloadable);
    EXPECT_EQ(row.pinned_version, "1.0.0");
    // The folder is given only for a ready row. In the last two steps it still exists on disk, yet
    // the row leaves it out.
    EXPECT_EQ(row.install_dir.has_value(), step.status == DoctorStatus::ready);
  }
}

TEST_F(RuntimeDoctor, UnpublishedAndUnknownComponents) {
  publish("node", small_node_tree());
  // The URL and archive checksum are still there; an empty tree fingerprint alone makes the
  // component unpublished, as the unpacked result could not be checked.
  manifest.components["node"].platforms["linux-x86_64"].tree_sha256 = "";
  auto row = node_row(false);
  EXPECT_EQ(row.status, DoctorStatus::unpublished);
  EXPECT_FALSE(row.downloadable);
  EXPECT_EQ(row.detail,
            "Node runtime 1.0.0 has no published archive for linux-x86_64. Provider features cannot start until a "
            "verified archive is published.");
  // A component the manifest lacks still gets a row instead of an error. Its version is empty,
  // which is where the two spaces in "Codex CLI  has" come from.
  auto codex = runtime_readiness::doctor_entry(site(), "codex", "Codex CLI", false);  // not in this manifest
  EXPECT_EQ(codex.pinned_version, "");
  EXPECT_EQ(codex.status, DoctorStatus::unpublished);
  // Comparing the dumped text fixes the key order and spelling as well as the values, and shows
  // that a missing folder is written as null and not left out.
  EXPECT_EQ(runtime_readiness::to_json(codex).dump(),
            R"({"component":"codex","label":"Codex CLI","pinnedVersion":"","status":"unpublished","installDir":null,)"
            R"("downloadable":false,"detail":"Codex CLI  has no published archive for linux-x86_64. Provider features )"
            R"(cannot start until a verified archive is published."})");
}

TEST_F(RuntimeDoctor, RepairDownloadsAgainEvenWhenReady) {
  publish("node", small_node_tree());
  ASSERT_TRUE(managed_runtime::ensure_component(site(), "node"));
  auto row = runtime_readiness::repair_managed_runtime_component_blocking(site(), "node");
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->status, DoctorStatus::ready);
  // One request comes from ensure_component and one from the repair. A repair that accepted the
  // ready install would leave the count at 1.
  EXPECT_EQ(server.requests("/node.tar.gz"), 2);
  EXPECT_TRUE(leftovers("node").empty());

  // Component names are matched with their case, so "Node" is unknown although "node" is
  // installed.
  auto wrong = runtime_readiness::repair_managed_runtime_component_blocking(site(), "Node");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Unknown managed runtime component: Node");
  // The install is in place and ready at this point, yet the repair still fails: it passes on the
  // download error and does not fall back to a ready row.
  manifest.components["node"].platforms["linux-x86_64"].url = server.base_url() + "/missing";
  auto failed = runtime_readiness::repair_managed_runtime_component_blocking(site(), "node");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Download failed for " + server.base_url() + "/missing: HTTP 404 Not Found");
}

// The commands run on the embedded manifest of this build.
class DoctorCommands : public ::testing::Test {
 protected:
  // Declared before app, which is built from its path. Members are destroyed in reverse order, so
  // the folder is still there while the app shuts down.
  test_support::TempDir tmp;
  app::AppHandle app = test_support::make_test_app(tmp.path());
  command_registry::CommandTable table;
  void SetUp() override { page_commands::register_runtime_env_commands(table); }
  // Takes the arguments as JSON text, as the page would send them, and waits for the reply, so
  // tests can check it on the next line.
  command_registry::Reply call(const std::string& name, const std::string& args) {
    return command_registry::invoke_and_wait(table, app, name, command_registry::Payload::parse(args).value());
  }
};

TEST_F(DoctorCommands, FreshSystemHasFourMissingDownloadableRows) {
  // A missing flag, a null flag and a true flag must all be accepted. With nothing installed there
  // is no tree to hash, so all three give the same rows.
  for (const char* args : {"{}", R"({"forceFingerprint":null})", R"({"forceFingerprint":true})"}) {
    auto reply = call("check_managed_runtime_doctor", args);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->size(), 4u);
    // The order is part of what is checked: rows are compared by index, not looked up by name.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"node", "Node runtime"}, {"claude-sdk", "Claude runtime"}, {"codex", "Codex CLI"}, {"opencode", "OpenCode runtime"}};
    for (size_t i = 0; i < 4; ++i) {
      const auto& row = (*reply)[i];
      EXPECT_EQ(row["component"], expected[i].first);
      EXPECT_EQ(row["label"], expected[i].second);
      EXPECT_EQ(row["status"], "missing");
      EXPECT_TRUE(row["installDir"].is_null());
      EXPECT_EQ(row["downloadable"], true);
    }
    EXPECT_EQ((*reply)[0]["detail"],
              "Node runtime 22.21.1 is not installed yet. It downloads automatically on first use, or install it now.");
  }
}

TEST_F(DoctorCommands, ArgumentsAndUnknownComponents) {
  auto repair = call("repair_managed_runtime_component", R"({"component":"Node"})");
  ASSERT_FALSE(repair);
  EXPECT_EQ(repair.error(), "Unknown managed runtime component: Node");
  // An absent key is reported as an argument error that names the key and the command, unlike the
  // unknown name above, which reaches the component lookup.
  auto missing = call("repair_managed_runtime_component", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `component` for command `repair_managed_runtime_component`: command repair_managed_runtime_component missing required key component");
  // The flag may be null or left out, but text is not converted to a boolean.
  auto bad = call("check_managed_runtime_doctor", R"({"forceFingerprint":"yes"})");
  ASSERT_FALSE(bad);
}

// QUILLBAY_RUNTIME_MANIFEST replaces the embedded manifest in this (testing) build, at the harness.
TEST(ManifestOverride, HonouredByTheHarness) {
  // Without the override the harness would use its embedded manifest, and the checks below would
  // fail for a reason that is hard to see.
  ASSERT_TRUE(managed_runtime::manifest_override_enabled()) << "tests need the development and testing build";
  test_support::TempDir tmp;
  std::ofstream(tmp / "manifest.json") << R"({"schema":1,"components":{"node":{"version":"9.9.9","platforms":{}}}})";
  // The variable is handed to the child process, so the other tests in this process keep the
  // embedded manifest.
  auto result = test_support::run_command({QB_INVOKE_PATH, "--data-dir", (tmp / "data").string(), "check_managed_runtime_doctor", "{}"},
                                          "", {{"QUILLBAY_RUNTIME_MANIFEST", (tmp / "manifest.json").string()}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto rows = common::parse_json(result.out).value();
  // The embedded manifest pins node at 22.21.1, so 9.9.9 can only have come from the file. Its
  // empty platforms object makes the row unpublished.
  EXPECT_EQ(rows[0]["pinnedVersion"], "9.9.9");
  EXPECT_EQ(rows[0]["status"], "unpublished");
  // The file names only node, yet a second row exists: the rows follow the program's own component
  // list, and the manifest only fills them in.
  EXPECT_EQ(rows[1]["pinnedVersion"], "");

  std::ofstream(tmp / "manifest.json", std::ios::trunc) << R"({"schema":2,"components":{}})";
  auto invalid = test_support::run_command({QB_INVOKE_PATH, "--data-dir", (tmp / "data").string(), "repair_managed_runtime_component",
                                            R"({"component":"node"})"},
                                           "", {{"QUILLBAY_RUNTIME_MANIFEST", (tmp / "manifest.json").string()}});
  EXPECT_EQ(invalid.exit_code, 1);
  // Both output streams are searched, so the test does not settle which of them carries the
  // message.
  EXPECT_NE((invalid.out + invalid.err).find("Unsupported runtime manifest schema: 2"), std::string::npos) << invalid.out << invalid.err;
}

}  // namespace
