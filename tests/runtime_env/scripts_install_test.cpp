// The six runtime scripts install to share/quillbay/scripts, where the installed application
// finds them without the source tree.
#include <gtest/gtest.h>

#include "process/runtime_scripts.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(RuntimeScriptsInstall, AllSixLandInTheResourceFolder) {
  test_support::TempDir prefix;
  // The harness is built at the top of the build tree, so its folder also holds the generated
  // cmake_install.cmake.
  fs::path build_dir = fs::path(QB_INVOKE_PATH).parent_path();
  // Runs the generated install script directly, with a temporary prefix, so nothing is rebuilt and
  // no system folder is touched.
  auto installed = test_support::run_command(
      {"cmake", "-DCMAKE_INSTALL_PREFIX=" + prefix.path().string(), "-P", (build_dir / "cmake_install.cmake").string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  fs::path resources = prefix / "share/quillbay";
  for (std::string_view name : runtime_scripts::kScriptNames) {
    auto found = runtime_scripts::runtime_script_path_in(resources, std::nullopt, name);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, resources / "scripts" / name);
  }
  // Finding the file does not show that it can be started; an install rule without execute
  // permission would pass the loop above.
  EXPECT_EQ(fs::status(resources / "scripts/package-manager-guard.sh").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

}  // namespace
