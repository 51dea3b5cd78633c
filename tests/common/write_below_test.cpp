/*
 * Runs common::write_file_below and common::symlink_below on a real temporary tree and checks both
 * what they return and what is on disk afterwards. Failure arrives in two ways: a refused path is
 * a successful result whose refusal holds the text, while an error from the system is a failed
 * result. The first test takes accepted paths, the second refused ones, ending with a look at the
 * places a stray write would have reached.
 */
#include "common/write_below.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/file_io.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a path that cannot be read gives mode 0, which matches neither 0600 nor 0640,
  // instead of leftover stack bytes.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// Writes land below the root: missing folders made, an existing file replaced with the new bits.
TEST(WriteBelow, WritesAndLinksInsideTheRoot) {
  test_support::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "kept");
  // Longer than the later "new", so an overwrite that failed to shorten the file would leave a
  // visible tail.
  common::write_file_atomically(root / "kept/.env", "old content that is longer").value();

  auto fresh = common::write_file_below(root, "a/b/./c/.env", "A=1", fs::perms(0600));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->refusal);
  EXPECT_EQ(common::read_file_text(root / "a/b/c/.env").value(), "A=1");
  EXPECT_EQ(mode_of(root / "a/b/c/.env"), 0600u);
  ASSERT_FALSE(common::write_file_below(root, "kept/.env", "new", fs::perms(0640))->refusal);
  EXPECT_EQ(common::read_file_text(root / "kept/.env").value(), "new");
  EXPECT_EQ(mode_of(root / "kept/.env"), 0640u);

  auto linked = common::symlink_below(root, "deps/node_modules", "/elsewhere/node_modules");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_FALSE(linked->refusal);
  EXPECT_EQ(fs::read_symlink(root / "deps/node_modules"), "/elsewhere/node_modules");
  // Even an identical link is not accepted twice, and this is an error rather than a refusal.
  auto again = common::symlink_below(root, "deps/node_modules", "/elsewhere/node_modules");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
}

// A link on the way, or at the file, or a path that climbs out: refused, nothing written anywhere.
TEST(WriteBelow, RefusesEveryWayOut) {
  test_support::TempDir dir;
  const fs::path root = dir / "root", outside = dir / "outside";
  fs::create_directories(root / "inner");
  fs::create_directories(outside);
  fs::create_symlink(outside, root / "out");           // a folder link leaving the root
  fs::create_symlink("inner", root / "in");            // a folder link staying inside is refused too
  fs::create_symlink(outside / "target", root / "f");  // the file itself a link
  ::mkfifo((root / "pipe").c_str(), 0600);
  // The quote stays open here; each case closes it after its own relative path.
  const std::string shown = "\"" + root.string() + "/";
  const std::pair<const char*, std::string> cases[] = {
      {"out/.env", shown + "out/.env\": \"" + root.string() + "/out\" is a symbolic link"},
      {"out/deep/.env", shown + "out/deep/.env\": \"" + root.string() + "/out\" is a symbolic link"},
      {"in/.env", shown + "in/.env\": \"" + root.string() + "/in\" is a symbolic link"},
      {"f", shown + "f\": \"" + root.string() + "/f\" is a symbolic link"},
      {"pipe", shown + "pipe\": it is not a regular file"},
      {"inner", shown + "inner\": it is not a regular file"},
      {"../outside/.env", shown + "../outside/.env\": the path leaves \"" + root.string() + "\""},
      {".", shown + ".\": the path leaves \"" + root.string() + "\""},
  };
  for (const auto& [relative, reason] : cases) {
    SCOPED_TRACE(relative);
    auto written = common::write_file_below(root, relative, "SECRET=1", fs::perms(0600));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->refusal, "Refusing to write " + reason);
  }
  auto linked = common::symlink_below(root, "out/node_modules", "/x");
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->refusal, "Refusing to link " + shown + "out/node_modules\": \"" + root.string() + "/out\" is a symbolic link");
  // Looked at once after all the attempts, so a write through any of the links would show.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_empty(root / "inner"));
  EXPECT_TRUE(fs::is_fifo(root / "pipe"));
}

}  // namespace
