// Whole-file reads: files whose size the system reports, files it reports as empty (/proc), and
// files that end exactly where a read buffer does.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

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

}  // namespace
