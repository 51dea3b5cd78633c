// The graph snapshot cache files: the id rule, the file's life (read, write, replace, delete), the
// folder made by every call, contents that are not UTF-8, and large contents.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/file_io.h"
#include "graph/graph_snapshot_cache.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace graph_snapshot_cache;

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GraphSnapshotCache, WorkspaceIds) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a/b", false},  {"..", false},  {".", false},  {"a b", false},  {"a_b", false}, {"\xc3\xa9", false},
      {"a\\b", false}, {"a\nb", false}, {std::string("a\0b", 3), false},
      {"", true},      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true}, {"ABC-xyz-09", true},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    auto path = cache_path(dir.path(), c.id);
    if (!c.accepted) {
      ASSERT_FALSE(path) << c.id;
      EXPECT_EQ(path.error(), kInvalidWorkspaceId);
      EXPECT_EQ(read_graph_snapshot_cache(dir.path(), c.id).error(), kInvalidWorkspaceId);
      EXPECT_EQ(write_graph_snapshot_cache(dir.path(), c.id, "x").error(), kInvalidWorkspaceId);
      EXPECT_EQ(delete_graph_snapshot_cache(dir.path(), c.id).error(), kInvalidWorkspaceId);
      EXPECT_FALSE(fs::exists(dir / "graph-snapshots")) << c.id;
    } else {
      ASSERT_TRUE(path) << c.id << ": " << path.error();
      EXPECT_EQ(*path, dir / "graph-snapshots" / ("v2-" + c.id + ".json"));
    }
  }
}

TEST(GraphSnapshotCache, FileLife) {
  test_support::TempDir dir;
  const fs::path folder = dir / "data" / "graph-snapshots";
  // A read and a delete make the folder, though they write no file.
  EXPECT_EQ(read_graph_snapshot_cache(dir / "data", "w1").value(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(folder));
  fs::remove(folder);
  EXPECT_TRUE(delete_graph_snapshot_cache(dir / "data", "w1"));
  EXPECT_TRUE(fs::is_directory(folder));

  ASSERT_TRUE(write_graph_snapshot_cache(dir / "data", "w1", R"({"version":2})"));
  EXPECT_EQ(read_graph_snapshot_cache(dir / "data", "w1").value(), R"({"version":2})");
  ASSERT_TRUE(write_graph_snapshot_cache(dir / "data", "w1", "second"));
  EXPECT_EQ(read_graph_snapshot_cache(dir / "data", "w1").value(), "second");
  ASSERT_TRUE(write_graph_snapshot_cache(dir / "data", "", "empty id"));
  // The replacement leaves no temporary file behind.
  EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"v2-.json", "v2-w1.json"}));

  EXPECT_TRUE(delete_graph_snapshot_cache(dir / "data", "w1"));
  EXPECT_EQ(read_graph_snapshot_cache(dir / "data", "w1").value(), std::nullopt);
  EXPECT_TRUE(delete_graph_snapshot_cache(dir / "data", "w1"));
  EXPECT_EQ(read_graph_snapshot_cache(dir / "data", "").value(), "empty id");
}

TEST(GraphSnapshotCache, ContentsAreKeptByteForByte) {
  test_support::TempDir dir;
  // Several megabytes of every character the page may write, multi-byte ones included.
  std::string large;
  while (large.size() < (6u << 20)) large += "{\"node\":\"\xe6\x97\xa5\xe6\x9c\xac\",\"n\":" + std::to_string(large.size()) + "}\n";
  ASSERT_TRUE(write_graph_snapshot_cache(dir.path(), "big", large));
  EXPECT_EQ(read_graph_snapshot_cache(dir.path(), "big").value(), large);

  // Bytes that are not UTF-8 fail the read with the reader's text; they are not taken for a missing file.
  const fs::path file = cache_path(dir.path(), "bad").value();
  std::ofstream(file, std::ios::binary) << "\xff\xfe";
  auto bad = read_graph_snapshot_cache(dir.path(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Could not read the graph snapshot " + file.string() + ": stream did not contain valid UTF-8");

}

// Whatever the file system refuses, the error says which step failed on which path, then the
// system's text.
TEST(GraphSnapshotCache, FailuresNameTheStepAndThePath) {
  test_support::TempDir dir;
  const fs::path folder = dir / "graph-snapshots";
  const std::string long_id(300, 'w');  // one file name past the system's 255 bytes
  const fs::path long_file = folder / ("v2-" + long_id + ".json");
  EXPECT_EQ(write_graph_snapshot_cache(dir.path(), long_id, "x").error(),
            "Could not write the graph snapshot " + long_file.string() + ": File name too long (os error 36)");
  EXPECT_EQ(read_graph_snapshot_cache(dir.path(), long_id).value(), std::nullopt);  // nothing there to read

  // A folder where the file belongs: it can be neither read nor deleted as a file.
  fs::create_directory(folder / "v2-dir.json");
  EXPECT_EQ(read_graph_snapshot_cache(dir.path(), "dir").error(),
            "Could not read the graph snapshot " + (folder / "v2-dir.json").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(delete_graph_snapshot_cache(dir.path(), "dir").error(),
            "Could not delete the graph snapshot " + (folder / "v2-dir.json").string() + ": Is a directory (os error 21)");

  // A file where the folder belongs: no step gets as far as the snapshot.
  test_support::TempDir blocked;
  std::ofstream(blocked / "graph-snapshots") << "not a folder";
  const std::string expected =
      "Could not create the folder " + (blocked / "graph-snapshots").string() + ": Not a directory (os error 20)";
  EXPECT_EQ(read_graph_snapshot_cache(blocked.path(), "w").error(), expected);
  EXPECT_EQ(write_graph_snapshot_cache(blocked.path(), "w", "x").error(), expected);
  EXPECT_EQ(delete_graph_snapshot_cache(blocked.path(), "w").error(), expected);
}

}  // namespace
