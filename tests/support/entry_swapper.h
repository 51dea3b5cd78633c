// A process racing the code under test: it exchanges two entries of the file system (a folder and
// a symbolic link, say) over and over, each exchange one atomic step, until it is destroyed.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace test_support {

class EntrySwapper {
 public:
  EntrySwapper(std::filesystem::path a, std::filesystem::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] {
          while (!stop_) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
        }) {}
  ~EntrySwapper() {
    stop_ = true;
    thread_.join();
  }
  EntrySwapper(const EntrySwapper&) = delete;
  EntrySwapper& operator=(const EntrySwapper&) = delete;

 private:
  const std::filesystem::path a_, b_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The race of a folder and a link out of it: base/race holds a file SENTINEL reading "inside",
// outside holds one reading "OUTSIDE", and base/race keeps being exchanged with a link to outside,
// so that "race/SENTINEL" beneath base names one file or the other from moment to moment.
class FolderOrLinkOut {
 public:
  FolderOrLinkOut(const std::filesystem::path& base, const std::filesystem::path& outside)
      : swapper_(arrange(base, outside), base / "swap") {}

 private:
  static std::filesystem::path arrange(const std::filesystem::path& base, const std::filesystem::path& outside) {
    std::filesystem::create_directories(base / "race");
    std::filesystem::create_directories(outside);
    std::ofstream(base / "race/SENTINEL") << "inside";
    std::ofstream(outside / "SENTINEL") << "OUTSIDE";
    std::filesystem::create_symlink(outside, base / "swap");
    return base / "race";
  }
  EntrySwapper swapper_;
};

}  // namespace test_support
