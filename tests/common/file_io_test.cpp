// Whole-file reads: files whose size the system reports, files it reports as empty (/proc), and
// files that end exactly where a read buffer does.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "support/process_probe.h"
#include "support/temp_dir.h"

namespace {

TEST(FileIo, ReadsWholeFilesWhateverTheirReportedSize) {
  test_support::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3} << 20}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    const auto path = dir / ("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << bytes;
    auto read = common::read_file_bytes(path);
    ASSERT_TRUE(read) << size << ": " << read.error();
    EXPECT_EQ(*read, bytes) << size;
  }
  // The kernel reports a size of 0 for its own files; they are read to their end all the same.
  auto status = common::read_file_text("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  EXPECT_EQ(common::read_file_bytes(dir / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(common::read_file_text(dir.path()).error(), "Is a directory (os error 21)");
}

// What is no regular file in a file's place is refused unread, and a pipe without a writer is
// turned away at once instead of holding the read (as it would the application's start).
TEST(StartupFileReads, APipeSocketOrDeviceIsRefusedWithoutWaiting) {
  test_support::TempDir dir;
  const auto pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto socket_path = dir / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const std::filesystem::path& path : {pipe, std::filesystem::path("/dev/null")}) {
    const auto refused = test_support::exit_status_in_child(
        [&] {
          auto read = common::read_file_text(path);
          return !read && read.error() == common::kNotRegularRefusal ? 0 : 1;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(refused) << path << ": the read did not return";
    EXPECT_EQ(*refused, 0) << path;
  }
  // A socket cannot be opened at all: the system's own refusal.
  EXPECT_EQ(common::read_file_bytes(socket_path).error(), "No such device or address (os error 6)");
  ::close(listener);
}

// The reader (and copier) of files others chose: only a regular file within its bound, each
// refusal before a byte is read and without waiting.
TEST(BoundedFileReads, OnlyARegularFileWithinTheBoundIsReadOrCopied) {
  namespace fs = std::filesystem;
  using common::Links;
  test_support::TempDir dir;
  std::ofstream(dir / "ten") << "0123456789";
  std::ofstream(dir / "eleven") << "0123456789a";
  fs::create_symlink(dir / "ten", dir / "link-to-ten");
  fs::create_symlink("/dev/zero", dir / "zero");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  const std::string not_regular = "error: " + std::string(common::kNotRegularRefusal);
  struct Case {
    const char* name;
    fs::path path;
    Links links;
    std::string outcome;  // the bytes, or "error: " and the failure's text
  };
  const std::vector<Case> cases = {
      {"a regular file at the bound", dir / "ten", Links::refuse, "0123456789"},
      {"one byte over the bound", dir / "eleven", Links::refuse, "error: the file is larger than 10 bytes"},
      {"a link followed to a regular file", dir / "link-to-ten", Links::follow, "0123456789"},
      {"a link where links are refused", dir / "link-to-ten", Links::refuse,
       "error: " + std::string(common::kSymbolicLinkRefusal)},
      {"a link to /dev/zero", dir / "zero", Links::follow, not_regular},
      {"a pipe without a writer", dir / "pipe", Links::follow, not_regular},
      {"a folder", dir / "folder", Links::follow, "error: Is a directory (os error 21)"},
      {"nothing there", dir / "missing", Links::follow, "error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const fs::path copy = dir / "copy";
    auto read = [&] {
      auto bytes = common::read_regular_file_bounded(c.path, 10, c.links);
      return bytes ? *bytes : "error: " + bytes.error();
    };
    // The copy holds the bytes read; a refused one leaves nothing behind.
    auto copied = [&] {
      fs::remove(copy);
      auto done = common::copy_regular_file_bounded(c.path, copy, 10, c.links);
      if (!done) return (fs::exists(fs::symlink_status(copy)) ? "left behind, " : "error: ") + done.error();
      return common::read_file_bytes(copy).value_or("unreadable copy");
    };
    // In a child: a read that waits fails its case instead of holding the test.
    const auto same =
        test_support::exit_status_in_child([&] { return read() == c.outcome && copied() == c.outcome ? 0 : 1; },
                                           std::chrono::seconds(60));
    ASSERT_TRUE(same) << c.name << ": the read did not return";
    EXPECT_EQ(*same, 0) << c.name << ": read " << read() << "; copied " << copied();
  }
}

}  // namespace
