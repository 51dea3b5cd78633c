// Unpacking runtime archives into a staging directory and fingerprinting install trees.
#include "runtime_env/runtime_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "runtime_env/test_archives.h"
#include "support/temp_dir.h"
#include "support/file_text.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The temporary stream closes at the end of its statement, so the content is on disk before the
// caller reads or hashes the tree.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using test_support::read_text;

// The skip list holds views, so the names passed in must live until the call returns; the tests
// pass literals.
Result<std::string> fingerprint(const fs::path& root, std::vector<std::string_view> skip = {}) {
  return runtime_archive::install_tree_sha256(root, skip);
}

// The digests are written out as constants, so a change to the record layout fails here even if
// the fingerprint code stays consistent with itself. Such a change would also invalidate every
// treeSha256 already in a manifest.
TEST(InstallTreeFingerprint, ReproducesTheWorkedExamples) {
  {
    TempDir t;
    write(t / "a", "abc");
    // With the layout spelled out in the next test, the hashed stream is 24 bytes: the length 1 in
    // eight bytes, "a", "file", the length 3 in eight bytes, "abc".
    EXPECT_EQ(fingerprint(t.path()).value(), "27a524cc3abd93bd4b503146d38922f12813d72b0928c06d4956679837d5eb8f");
  }
  {
    TempDir t;
    fs::create_directories(t / "bin");
    fs::create_symlink("abc", t / "bin/x");
    EXPECT_EQ(fingerprint(t.path()).value(), "71981156ccaed0383dfbdfad42db64a2b60e4a102d01e86c8432e655fc8d97b7");
  }
  {
    TempDir t;
    // This is the SHA-256 of no input at all. Directories add no record of their own, so a tree of
    // empty folders hashes zero bytes, and the marker file at the top leaves the result unchanged.
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    fs::create_directories(t / "only/empty/dirs");
    EXPECT_EQ(fingerprint(t.path()).value(), empty);
    write(t / ".quillbay-runtime-ok", "ok");
    EXPECT_EQ(fingerprint(t.path()).value(), empty);
  }
}

// Comparing whole path strings would give the opposite order, because '.' (0x2E) is below '/'
// (0x2F). Compared by component, "a" is a prefix of "a.b" and comes first.
TEST(InstallTreeFingerprint, OrdersPathsComponentByComponent) {
  // a/b sorts before a.b: the stream is a/b's record, then a.b's.
  TempDir t;
  write(t / "a.b", "2");
  write(t / "a/b", "1");
  managed_runtime::Sha256 expected;
  for (auto [path, content] : {std::pair{"a/b", "1"}, std::pair{"a.b", "2"}}) {
    // The length in front of the path and of the content marks where each ends, so bytes cannot
    // move from one field to the next and give the same stream. The word "file" goes in bare,
    // without a length.
    runtime_archive::update_fingerprint_field(expected, path);
    expected.update("file");
    runtime_archive::update_fingerprint_field(expected, content);  // size (u64 BE) then the bytes
  }
  EXPECT_EQ(fingerprint(t.path()).value(), expected.hex_digest());
}

// Starts from one base digest and adds files one at a time. A file that is skipped must give the
// base again, and one that counts must change it.
TEST(InstallTreeFingerprint, SkipsOnlyTopLevelNamesAndTheTopMarker) {
  TempDir t;
  write(t / "bin/node", "node");
  auto base = fingerprint(t.path()).value();
  write(t / "claude-agent-sdk-adapter.mjs", "staged");
  EXPECT_EQ(fingerprint(t.path(), {"claude-agent-sdk-adapter.mjs"}).value(), base);
  // The name is left out only when the caller lists it; the fingerprint has no built-in exception
  // for it.
  EXPECT_NE(fingerprint(t.path()).value(), base);

  write(t / "sub/claude-agent-sdk-adapter.mjs", "nested");
  EXPECT_NE(fingerprint(t.path(), {"claude-agent-sdk-adapter.mjs"}).value(), base);
  // The nested file has to go before the next check, or it would keep the digest different and
  // hide whether the nested marker counts. The empty sub folder left behind adds nothing.
  fs::remove(t / "sub/claude-agent-sdk-adapter.mjs");
  write(t / "sub/.quillbay-runtime-ok", "ok");
  EXPECT_NE(fingerprint(t.path(), {"claude-agent-sdk-adapter.mjs"}).value(), base);
}

// Builds the same tree in two temporary folders. The link targets are relative text, so the
// digests agree although the absolute paths differ, and the link to "nowhere" shows that a target
// need not exist.
TEST(InstallTreeFingerprint, LinksAreHashedByTheirTargetText) {
  TempDir t;
  write(t / "real/big", std::string(1000, 'x'));
  fs::create_directory_symlink("real", t / "link");
  fs::create_symlink("nowhere", t / "broken");
  auto with_links = fingerprint(t.path());
  ASSERT_TRUE(with_links) << with_links.error();
  // The link to a directory is one record; its files are not read through it.
  TempDir u;
  write(u / "real/big", std::string(1000, 'x'));
  fs::create_symlink("real", u / "link");
  fs::create_symlink("nowhere", u / "broken");
  EXPECT_EQ(fingerprint(u.path()).value(), *with_links);
}

// Both trees hold the same two names and the same two contents, only paired the other way round. A
// digest over names and contents taken separately would not tell them apart.
TEST(InstallTreeFingerprint, BindsPathsToContents) {
  TempDir a, b;
  write(a / "x", "111"), write(a / "y", "222");
  write(b / "x", "222"), write(b / "y", "111");
  EXPECT_NE(fingerprint(a.path()).value(), fingerprint(b.path()).value());
  write(a / ".DS_Store", "");  // metadata files count in an install tree
  EXPECT_NE(fingerprint(a.path()).value(), fingerprint(b.path()).value());
}

TEST(InstallTreeFingerprint, RefusesBadNamesAndSpecialFiles) {
  {
    TempDir t;
    write(t / "ok", "1");
    // The explicit length 4 takes in the byte 0xFF, which cannot occur in UTF-8, though Linux
    // accepts it in a file name.
    write(t / "dir" / std::string("bad\xff", 4), "1");
    auto r = fingerprint(t.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Managed runtime path is not valid UTF-8: ")) << r.error();
  }
  {
    TempDir t;
    // The entry has to be refused by its type: opening a pipe for reading would block until a
    // writer appeared.
    ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);
    auto r = fingerprint(t.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Managed runtime contains unsupported entry type: " + (t / "pipe").string());
  }
  {
    auto r = fingerprint("/nonexistent/quillbay-tree");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not inspect runtime tree: ")) << r.error();
  }
}

// A component matches if it begins with "._", which includes "._" alone, or equals ".DS_Store"
// exactly. So "lib/.DS_Store2" and "_x" stay ordinary names, and a match in a folder name covers
// what lies below it.
TEST(AppleMetadataPath, MatchesAnyComponent) {
  for (auto [path, expected] : std::vector<std::pair<std::string, bool>>{
           {"._node", true}, {"lib/._x/y", true}, {"._", true}, {"a/.DS_Store", true}, {".DS_Store", true},
           {".hidden", false}, {"_x", false}, {"lib/.DS_Store2", false}, {".", false}, {"bin/node", false}}) {
    EXPECT_EQ(runtime_archive::is_apple_metadata_path(path), expected) << path;
  }
}

// ---- Unpacking ---------------------------------------------------------------------------------

struct UnpackCase {
  std::string name;
  std::vector<test_archives::Entry> entries;
  // Compared as a prefix, since the rest of the message is not fixed by the table.
  std::string error_prefix;              // empty: unpacking succeeds
  std::vector<std::string> present;      // relative paths that exist afterwards (not following links)
  std::vector<std::string> absent;
};

void PrintTo(const UnpackCase& c, std::ostream* os) { *os << c.name; }

class UnpackTable : public ::testing::TestWithParam<UnpackCase> {};

// The present and absent lists are checked after a refusal too, so they also describe what a
// failed unpack leaves in the staging folder.
TEST_P(UnpackTable, Outcome) {
  using namespace test_archives;
  const UnpackCase& c = GetParam();
  TempDir t;
  fs::create_directories(t / "stage");
  write_tar_gz(t / "a.tar.gz", c.entries);
  auto r = runtime_archive::unpack_runtime_archive_file(t / "a.tar.gz", t / "stage");
  if (c.error_prefix.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
  }
  // symlink_status looks at the link itself. A plain exists() follows it, so a dangling link would
  // pass for an absent file.
  for (const auto& p : c.present) EXPECT_TRUE(fs::exists(fs::symlink_status(t / "stage" / p))) << p;
  for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(t / "stage" / p))) << p;
  // Nothing ever lands beside the staging directory.
  for (const auto& e : fs::directory_iterator(t.path()))
    EXPECT_TRUE(e.path().filename() == "stage" || e.path().filename() == "a.tar.gz") << e.path();
}

using namespace test_archives;
const std::string kRefused = "Could not unpack runtime archive: ";

// Entries are handled in order, which several cases depend on. In LinkOutsideRefused the link
// itself is unpacked, and the error comes from the next entry, which would be written through it;
// that is why "evil" is still present. A path with ".." is passed over without an error, while a
// hard link with such a target stops the unpacking. "lib" is absent in MetadataSkipped because
// only metadata lay in it, so no folder was made.
INSTANTIATE_TEST_SUITE_P(
    Archives, UnpackTable,
    ::testing::Values(
        UnpackCase{"MetadataSkipped", {exe("bin/node"), file("._node", "x"), file("lib/.DS_Store", "x"),
                                       file("lib/._x/y", "x"), file(".hidden", "h")},
                   "", {"bin/node", ".hidden"}, {"._node", "lib"}},
        UnpackCase{"ParentComponentPassedOver", {file("lib/../x", "x"), file("../up", "x"), file("ok", "1")},
                   "", {"ok"}, {"x", "lib"}},
        UnpackCase{"AbsolutePathWrittenBelow", {exe("/bin/node"), file("./etc/./conf", "c")},
                   "", {"bin/node", "etc/conf"}, {}},
        UnpackCase{"LinkInsideFollowed", {dir("real"), soft_link("lib", "real"), file("lib/x", "x")},
                   "", {"real/x", "lib"}, {}},
        UnpackCase{"LinkOutsideRefused", {soft_link("evil", "/tmp"), file("evil/quillbay-escape", "x")},
                   kRefused, {"evil"}, {}},
        UnpackCase{"RelativeLinkOutsideRefused", {soft_link("up", ".."), file("up/escaped", "x")},
                   kRefused, {}, {}},
        UnpackCase{"HardlinkInsideKept", {file("a", "data"), hard_link("b", "a")}, "", {"a", "b"}, {}},
        UnpackCase{"HardlinkOutsideRefused", {hard_link("pw", "/etc/passwd")}, kRefused, {}, {"pw"}},
        UnpackCase{"HardlinkTraversalRefused", {hard_link("pw", "../../etc/passwd")}, kRefused, {}, {"pw"}},
        UnpackCase{"HardlinkToLinkRefused", {soft_link("l", "/etc/passwd"), hard_link("pw", "l")}, kRefused, {}, {"pw"}},
        UnpackCase{"FifoRefused", {fifo("pipe")}, kRefused, {}, {"pipe"}},
        UnpackCase{"DeviceRefused", {chardev("null")}, kRefused, {}, {"null"}}),
    [](const auto& info) { return info.param.name; });

// The set-user-ID and set-group-ID bits are dropped and the rest is kept: 04755 becomes 0755,
// 02640 becomes 0640, and 0600 stays as it is.
TEST(Unpack, KeepsPermissionBitsWithoutSpecialOnes) {
  TempDir t;
  fs::create_directories(t / "stage");
  write_tar_gz(t / "a.tar.gz", {file("bin/tool", "x", 04755), file("data", "d", 02640), file("plain", "p", 0600)});
  ASSERT_TRUE(runtime_archive::unpack_runtime_archive_file(t / "a.tar.gz", t / "stage"));
  auto mode = [&](const char* p) {
    struct stat st {};
    ::lstat((t / "stage" / p).c_str(), &st);
    // The mask 07777 keeps the three special bits in view; with 0777 the test would pass even if
    // they had been unpacked.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("bin/tool"), 0755u);
  EXPECT_EQ(mode("data"), 0640u);
  EXPECT_EQ(mode("plain"), 0600u);
}

TEST(Unpack, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir t;
  fs::create_directories(t / "stage");
  write(t / "outside", "keep");
  // Two entries share one name. Opening "f" for the second without removing the link first would
  // overwrite the file outside the stage.
  write_tar_gz(t / "a.tar.gz", {soft_link("f", (t / "outside").string()), file("f", "new")});
  ASSERT_TRUE(runtime_archive::unpack_runtime_archive_file(t / "a.tar.gz", t / "stage"));
  EXPECT_EQ(read_text(t / "outside"), "keep");
  EXPECT_EQ(read_text(t / "stage/f"), "new");
  // Reading "f" would give "new" through a link as well, so the entry's own type is checked.
  EXPECT_FALSE(fs::is_symlink(t / "stage/f"));
}

TEST(Unpack, ReportsUnreadableArchives) {
  TempDir t;
  fs::create_directories(t / "stage");
  write(t / "junk.tar.gz", "this is not an archive");
  auto r = runtime_archive::unpack_runtime_archive_file(t / "junk.tar.gz", t / "stage");
  ASSERT_FALSE(r);
  // Cut off at "entr" so that it matches both "entry" and "entries"; the missing file below always
  // gives the second wording.
  EXPECT_TRUE(r.error().starts_with("Could not read runtime archive entr")) << r.error();
  auto missing = runtime_archive::unpack_runtime_archive_file(t / "none.tar.gz", t / "stage");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Could not read runtime archive entries: ")) << missing.error();
}

// Packs one tree twice, changing only a modification time in between, then unpacks the first
// archive and compares the trees.
TEST(ReproducibleArchive, SameTreeSameBytesAndRoundTrips) {
  TempDir t;
  write(t / "tree/bin/node", "#!/bin/sh\n");
  fs::permissions(t / "tree/bin/node", fs::perms::owner_all);
  write(t / "tree/lib/a.js", "a");
  fs::create_symlink("lib/a.js", t / "tree/link");
  ASSERT_TRUE(runtime_archive::write_reproducible_archive(t / "tree", t / "one.tar.gz"));
  // Moves the time back five hours, so a timestamp copied into the archive would make the two
  // outputs differ. Their file names differ as well, so the archive's own name must not be stored
  // either.
  fs::last_write_time(t / "tree/lib/a.js", fs::file_time_type::clock::now() - std::chrono::hours(5));
  ASSERT_TRUE(runtime_archive::write_reproducible_archive(t / "tree", t / "two.tar.gz"));
  EXPECT_EQ(read_text(t / "one.tar.gz"), read_text(t / "two.tar.gz"));

  fs::create_directories(t / "stage");
  ASSERT_TRUE(runtime_archive::unpack_runtime_archive_file(t / "one.tar.gz", t / "stage"));
  EXPECT_EQ(fingerprint(t / "stage").value(), fingerprint(t / "tree").value());
  // The fingerprint covers paths, kinds and contents but no permissions, so the execute bit needs
  // its own check.
  EXPECT_EQ(fs::status(t / "stage/bin/node").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(t / "one.tar.gz.partial"));
}

}  // namespace
