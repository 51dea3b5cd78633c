// Whole-file reads: files whose size the system reports, files it reports as empty (/proc), and
// files that end exactly where a read buffer does.
#include <gtest/gtest.h>

#include <fstream>

#include "common/file_io.h"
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

}  // namespace
