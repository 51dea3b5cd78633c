// Editor detection against a search path and fallback folders the test builds: stand-in launchers
// on PATH (beside the real `which`), or entries of any kind in a fallback folder.
#include "terminal/editors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/fake_programs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks which editors are listed for a given search path and set of fallback folders. For each
// case the first test builds a fresh folder tree, points PATH at it and compares the listed names
// with the expected ones. The second leaves nothing to be found and compares the whole JSON text.
struct Case {
  std::string what;
  std::vector<std::string> on_path;
  // Index 0 is "local", 1 is "homebrew" and 2 is "usr", as listed in the test's fallback vector.
  std::vector<std::pair<int, std::string>> in_fallback;  // (folder index, name); "name/" makes a folder
  std::vector<std::string> expected;                     // names after "Finder"
};

TEST(Editors, ListsFinderThenTheInstalledEditorsInTheirOrder) {
  const Case cases[] = {
      {"nothing installed", {}, {}, {}},
      {"on the search path", {"idea", "zed"}, {}, {"Zed", "IntelliJ IDEA"}},
      {"only in the second fallback folder", {}, {{1, "code"}}, {"VS Code"}},
      {"a folder named like a launcher", {}, {{2, "cursor/"}}, {"Cursor"}},
      {"everything", {"code", "cursor", "zed", "subl"}, {{0, "atom"}, {2, "idea"}},
       {"VS Code", "Cursor", "Zed", "Sublime Text", "Atom", "IntelliJ IDEA"}},
  };
  // Looked up before PATH is replaced, since afterwards only the case's own bin folder is
  // searched.
  const auto which = test_support::find_on_path("which");
  ASSERT_TRUE(which);
  for (const auto& c : cases) {
    test_support::TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_symlink(*which, dir / "bin" / "which");
    for (const auto& name : c.on_path) test_support::write_script(dir / "bin", name, "exit 0");
    const std::vector<fs::path> fallback = {dir / "local", dir / "homebrew", dir / "usr"};
    for (const auto& folder : fallback) fs::create_directories(folder);
    for (const auto& [index, name] : c.in_fallback) {
      // A folder named like a launcher counts as an installed editor, as the "cursor/" case
      // expects.
      if (name.ends_with('/')) fs::create_directories(fallback[index] / name);
      else test_support::write_script(fallback[index], name, "exit 0");
    }
    // Declared after dir, so it is destroyed before the folder is removed and before the next case
    // begins.
    test_support::PathPrefix path(dir / "bin", /*replace=*/true);

    std::vector<std::string> expected = {"Finder"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    std::vector<std::string> names;
    for (const auto& editor : editors::get_available_editors(fallback)) names.push_back(editor.name);
    EXPECT_EQ(names, expected) << c.what;
  }
}

TEST(Editors, FinderAloneIsExactlyTheSystemOpener) {
  test_support::TempDir dir;
  // The folder "empty" is not created, nor is "none" below.
  test_support::PathPrefix path(dir / "empty", /*replace=*/true);  // not even `which` is found
  const std::vector<fs::path> fallback = {dir / "none"};
  common::OrderedJson list = common::OrderedJson::array();
  for (const auto& editor : editors::get_available_editors(fallback)) list.push_back(editors::to_json(editor));
  EXPECT_EQ(common::to_compact(list), R"([{"name":"Finder","command":"open","icon_key":"finder"}])");
}

}  // namespace
