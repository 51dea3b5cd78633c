// Whole-file reads: files whose size the system reports, files it reports as empty (/proc), and
// files that end exactly where a read buffer does; the reader of users' files and its opening
// beneath a folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/file_io.h"
#include "common/nul_byte.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/user_path_open.h"
#include "support/entry_swapper.h"
#include "support/process_probe.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/unix_listener.h"

namespace {

namespace fs = std::filesystem;

using test_support::UnixListener;

// The bytes of an opened file of a user's, or "error: " and why it was not opened or read.
std::string outcome(const Result<common::RegularFile>& file) {
  if (!file) return "error: " + file.error();
  auto bytes = common::read_regular_file_bounded(*file, 100);
  return bytes ? *bytes : "error: " + bytes.error();
}

// The files a process under a filter that refuses openat2 opens, in a folder made by
// AFilterOrKernelRefusingOpenat2LeavesTheWalk, with what each gives there.
struct RefusedCase {
  const char* name;
  std::function<Result<common::RegularFile>(const fs::path& folder)> open;
  std::string outcome;
};
std::vector<RefusedCase> cases_under_refused_openat2() {
  using common::Links;
  using common::RegularFile;
  const std::string error = "error: ";
  return {
      {"the settings file", [](auto& f) { return RegularFile::open_beneath(f / "repo", ".quillbay/config.json"); },
       "{}"},
      {"a link inside, following links",
       [](auto& f) { return RegularFile::open_beneath(f / "repo", "inner-link", Links::follow); },
       error + std::string(common::kLinkOnPathRefusal)},
      {"a way out", [](auto& f) { return RegularFile::open_beneath(f / "repo", "../outside"); },
       error + std::string(common::kOutsideFolderRefusal)},
      {"a user's link", [](auto& f) { return RegularFile::open(f / "repo/inner-link", Links::follow); }, "{}"},
      {"a link through /proc/self/root", [](auto& f) { return RegularFile::open(f / "root-link", Links::follow); },
       error + std::string(common::kNotRegularRefusal)},
      {"the settings file of a repository through /proc/self/root",
       [](auto& f) { return RegularFile::open_beneath("/proc/self/root" + (f / "repo").string(), ".quillbay/config.json"); },
       error + std::string(common::kNotRegularRefusal)},
  };
}

// This test program doubles as a process whose system calls pass a filter that refuses openat2,
// as a container runtime's filter may: started again with QB_OPENAT2_REFUSED="{errno}|{folder}",
// it installs the filter before anything opens a file, opens the folder's files as the readers of
// users' files do, prints "{case}: {outcome}" lines and exits before any test runs.
const bool kRanWithOpenat2Refused = [] {
  const char* setting = std::getenv("QB_OPENAT2_REFUSED");
  if (!setting) return false;
  const int refusal = std::atoi(setting);
  const fs::path folder = std::strchr(setting, '|') + 1;
  // openat2 has one number on every architecture.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("installing the filter");
    std::_Exit(1);
  }
  const long direct = ::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0);
  std::printf("openat2 itself: %s\n", direct < 0 ? common::last_os_error_text().c_str() : "opened");
  std::printf("the kernel resolves paths: %s\n", common::kernel_resolves_paths() ? "yes" : "no");
  for (const RefusedCase& c : cases_under_refused_openat2())
    std::printf("%s: %s\n", c.name, outcome(c.open(folder)).c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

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

// An atomic write replaces the file whole and keeps its permission bits; whatever step fails (here
// the last one: the rename over a folder standing at the name), the file's place is as it was and
// no temporary file is left in the folder, through a path or through the folder's descriptor.
TEST(FileIo, AnAtomicWriteLeavesNoTemporaryFileWhateverFails) {
  test_support::TempDir dir;
  const auto file = dir / "settings.json";
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(common::write_file_atomically(file, "new"));
  EXPECT_EQ(common::read_file_text(file).value(), "new");
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));

  std::filesystem::create_directories(dir / "taken/inside");
  std::filesystem::create_directories(dir / "empty");
  const common::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const std::vector<std::pair<std::string, Status>> failed = {
      {"taken", common::write_file_atomically(dir / "taken", "x")},
      {"empty", common::write_file_atomically(dir / "empty", "x")},
      {"taken", common::write_file_atomically_at(folder.get(), "taken", "x")},
      {"in a missing folder", common::write_file_atomically(dir / "missing/f", "x")},
  };
  for (const auto& [name, written] : failed) EXPECT_FALSE(written) << name;
  EXPECT_EQ(failed[0].second.error(), "Is a directory (os error 21)");
  EXPECT_EQ(failed[3].second.error(), "No such file or directory (os error 2)");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "settings.json", "taken"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken/inside"));
}

// What is no regular file in a file's place is refused unread, and a pipe without a writer is
// turned away at once instead of holding the read (as it would the application's start).
TEST(StartupFileReads, APipeSocketOrDeviceIsRefusedWithoutWaiting) {
  test_support::TempDir dir;
  const auto pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto socket_path = dir / "socket";
  const UnixListener listener(socket_path);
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
  // A socket cannot be opened at all (ENXIO): refused as what it is.
  EXPECT_EQ(common::read_file_bytes(socket_path).error(), common::kNotRegularRefusal);
}

// The reader (and copier) of files others chose: only a regular file within its bound, each
// refusal before a byte is read and without waiting.
TEST(BoundedFileReads, OnlyARegularFileWithinTheBoundIsReadOrCopied) {
  using common::Links;
  test_support::TempDir dir;
  std::ofstream(dir / "ten") << "0123456789";
  std::ofstream(dir / "eleven") << "0123456789a";
  fs::create_symlink(dir / "ten", dir / "link-to-ten");
  fs::create_symlink("/dev/zero", dir / "zero");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  const std::string not_regular = "error: " + std::string(common::kNotRegularRefusal);
  // A committed link may name anything on the machine: a socket, or the kernel's own files, whose
  // content is secret (the environment), fails midway (memory) or waits for an event (/proc/kmsg,
  // for whoever may open it).
  const UnixListener socket(dir / "socket");
  std::vector<fs::path> kernel_files = {"/proc/self/environ", "/proc/self/mem", "/proc/self/pagemap"};
  if (::access("/proc/kmsg", R_OK) == 0) kernel_files.push_back("/proc/kmsg");
  for (const char* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online"})
    if (::access(candidate, R_OK) == 0) kernel_files.push_back(candidate);
  for (size_t i = 0; i < kernel_files.size(); ++i)
    fs::create_symlink(kernel_files[i], dir / ("kernel" + std::to_string(i)));
  struct Case {
    const char* name;
    fs::path path;
    Links links;
    std::string outcome;  // the bytes, or "error: " and the failure's text
  };
  std::vector<Case> cases = {
      {"a regular file at the bound", dir / "ten", Links::refuse, "0123456789"},
      {"one byte over the bound", dir / "eleven", Links::refuse, "error: the file is larger than 10 bytes"},
      {"a link followed to a regular file", dir / "link-to-ten", Links::follow, "0123456789"},
      {"a link where links are refused", dir / "link-to-ten", Links::refuse,
       "error: " + std::string(common::kSymbolicLinkRefusal)},
      {"a link to /dev/zero", dir / "zero", Links::follow, not_regular},
      {"a pipe without a writer", dir / "pipe", Links::follow, not_regular},
      {"a folder", dir / "folder", Links::follow, "error: Is a directory (os error 21)"},
      {"nothing there", dir / "missing", Links::follow, "error: No such file or directory (os error 2)"},
      {"a socket", dir / "socket", Links::refuse, not_regular},
  };
  for (size_t i = 0; i < kernel_files.size(); ++i)
    cases.push_back({kernel_files[i].c_str(), dir / ("kernel" + std::to_string(i)), Links::follow, not_regular});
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

// Opening beneath a folder, in the kernel's one step and in the walk that stands in for it: what
// lies inside is read by RegularFile's rules; refusing links, a link at any component is refused;
// following them (the kernel's step only), a link is followed while it stays inside; a way out,
// by name or through a link, is refused.
TEST(BeneathOpens, LinksAreRefusedOrFollowedInsideAndAWayOutIsRefused) {
  test_support::TempDir dir;
  const fs::path base = dir / "base";
  fs::create_directories(base / "sub");
  std::ofstream(base / "sub/file") << "inside";
  std::ofstream(dir / "outside") << "OUTSIDE";
  fs::create_symlink("sub", base / "inner-link");
  fs::create_symlink(dir.path(), base / "outer-link");
  fs::create_symlink("../outer-link/outside", base / "sub/climbing-link");
  fs::create_symlink("file", base / "sub/file-link");
  fs::create_symlink("../sub/./file", base / "sub/up-and-back-link");
  fs::create_symlink(base / "sub/file", base / "absolute-inner-link");
  fs::create_symlink("loop", base / "loop");
  fs::create_symlink("/proc/self/fd/0", base / "fd-link");
  fs::create_symlink("/proc/self/cwd", base / "cwd-link");
  ASSERT_EQ(::mkfifo((base / "sub/fifo").c_str(), 0600), 0);
  const UnixListener socket(base / "sub/socket");
  fs::create_symlink("fifo", base / "sub/fifo-link");
  fs::create_symlink("socket", base / "sub/socket-link");
  const std::string link = "error: " + std::string(common::kLinkOnPathRefusal);
  const std::string outside = "error: " + std::string(common::kOutsideFolderRefusal);
  const std::string not_regular = "error: " + std::string(common::kNotRegularRefusal);
  struct Case {
    fs::path relative;
    std::string refused;                  // refusing links, in either form
    std::optional<std::string> followed = {};  // following links, where that answers otherwise
  };
  const std::vector<Case> cases = {
      {"sub/file", "inside"},
      {"./sub/../sub/file", "inside"},
      {"inner-link/file", link, "inside"},
      {"sub/file-link", link, "inside"},
      {"sub/up-and-back-link", link, "inside"},
      {"outer-link/outside", link, outside},
      {"sub/climbing-link", link, outside},
      // The kernel cannot hold an absolute link to the folder: refused even where it names a file inside.
      {"absolute-inner-link", link, outside},
      // So is a link to the kernel's process links.
      {"fd-link", link, outside},
      {"cwd-link/file", link, outside},
      {"loop", link, "error: Too many levels of symbolic links (os error 40)"},
      {"sub/fifo-link", link, not_regular},
      {"sub/socket-link", link, not_regular},
      {"../outside", outside},
      {"sub/../../outside", outside},
      {dir / "outside", outside},
      {"sub", "error: Is a directory (os error 21)"},
      {"", "error: Is a directory (os error 21)"},
      {"sub/fifo", not_regular},
      {"sub/socket", not_regular},
      {"sub/missing", "error: No such file or directory (os error 2)"},
      {"sub/file/deeper", "error: Not a directory (os error 20)"},
      {std::string("sub/file\0/x", 11), "error: " + std::string(common::kNulByteMessage)},
  };
  using Open = std::function<Result<common::RegularFile>(const fs::path&, const fs::path&)>;
  const std::vector<std::tuple<const char*, Open, bool>> forms = {
      {"openat2", [](auto& b, auto& r) { return common::RegularFile::open_beneath(b, r); }, false},
      {"walk", [](auto& b, auto& r) { return common::RegularFile::open_beneath_by_walk(b, r); }, false},
      {"openat2 following links",
       [](auto& b, auto& r) { return common::RegularFile::open_beneath(b, r, common::Links::follow); }, true},
  };
  for (const auto& [form, open, follows] : forms) {
    for (const Case& c : cases) {
      auto file = open(base, c.relative);
      auto bytes = file ? common::read_regular_file_bounded(*file, 100) : Result<std::string>(fail(file.error()));
      const std::string expected = follows && c.followed ? *c.followed : c.refused;
      EXPECT_EQ(bytes ? *bytes : "error: " + bytes.error(), expected) << form << ": " << c.relative;
    }
    EXPECT_EQ(open(dir / "no-base", "file").error(), "No such file or directory (os error 2)") << form;
  }
}

// A process in the folder swaps a sub-folder for a link out of it while files are opened beneath
// the folder and copied: each open finds the folder's own file or refuses the link (refusing
// links) or the way out (following them); the file outside is never copied.
TEST(BeneathOpens, AFolderSwappedForALinkNeverLeadsOutside) {
  test_support::TempDir dir;
  const fs::path base = dir / "base";
  const test_support::FolderOrLinkOut race(base, dir / "elsewhere");
  const fs::path copy = dir / "copy";
  std::vector<std::string> wrong;
  for (int i = 0; i < 3000 && wrong.size() < 5; ++i) {
    const bool follows = i % 3 == 2;
    auto file = i % 3 == 0 ? common::RegularFile::open_beneath_by_walk(base, "race/SENTINEL")
                           : common::RegularFile::open_beneath(base, "race/SENTINEL",
                                                               follows ? common::Links::follow : common::Links::refuse);
    if (!file) {
      if (file.error() != (follows ? common::kOutsideFolderRefusal : common::kLinkOnPathRefusal))
        wrong.push_back(file.error());
      continue;
    }
    fs::remove(copy);
    if (auto copied = common::copy_regular_file_bounded(*file, copy, 100); !copied) wrong.push_back(copied.error());
    else if (auto text = common::read_file_bytes(copy); !text || *text != "inside") wrong.push_back(text.value_or("?"));
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// A followed link that climbs and comes back ("../sub/file") makes the kernel give up its step
// whenever any rename on the system raced it; renames going on beside the folder (as a git in the
// worktree makes) never fail the open.
TEST(BeneathOpens, ALinkClimbingBackInsideOpensWhileRenamesGoOn) {
  test_support::TempDir dir;
  const fs::path base = dir / "base";
  fs::create_directories(base / "sub");
  std::ofstream(base / "sub/file") << "inside";
  fs::create_symlink("../sub/file", base / "sub/up-and-back-link");
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  const test_support::EntrySwapper renames(dir / "one", dir / "two");
  std::vector<std::string> wrong;
  for (int i = 0; i < 2000 && wrong.size() < 5; ++i) {
    auto file = common::RegularFile::open_beneath(base, "sub/up-and-back-link", common::Links::follow);
    if (!file) wrong.push_back(file.error());
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// The kernel's process links (/proc/<pid>/fd/N, cwd, root) lead into whatever a process holds
// open: here this one's file, as the application's own output file or database would be. No open
// of a user's file follows one, named directly, through a link a user made, or through /dev/fd, in
// the kernel's step or in the walk; what a user links to files and folders is followed as before.
TEST(UserFileOpens, NoPathLeadsThroughTheKernelsProcessLinks) {
  using common::Links;
  test_support::TempDir dir;
  const fs::path held = dir / "held-open";
  std::ofstream(held) << "own output";
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "folder/file") << "a user's file";
  const common::UniqueFd held_fd(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  const common::UniqueFd folder_fd(::open((dir / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held_fd && folder_fd);
  const std::string fd_path = "/proc/self/fd/" + std::to_string(held_fd.get());
  const std::string cwd_path =
      "/proc/" + std::to_string(::getpid()) + "/cwd/" + fs::relative(dir / "folder/file", fs::current_path()).string();
  const std::string root_path = "/proc/self/root" + (dir / "folder/file").string();
  fs::create_symlink(fd_path, dir / "fd-link");
  fs::create_symlink("/dev/fd/" + std::to_string(held_fd.get()), dir / "dev-fd-link");
  fs::create_symlink("/proc/self/fd/" + std::to_string(folder_fd.get()), dir / "folder-fd-link");
  fs::create_symlink(cwd_path, dir / "cwd-link");
  fs::create_symlink(root_path, dir / "root-link");
  fs::create_symlink(dir / "folder/file", dir / "file-link");
  fs::create_symlink("folder", dir / "folder-link");
  fs::create_symlink("loop", dir / "loop");
  fs::create_symlink("missing", dir / "dangling");
  const std::string not_regular = "error: " + std::string(common::kNotRegularRefusal);
  const std::string link = "error: " + std::string(common::kSymbolicLinkRefusal);
  const std::string file = "a user's file";
  struct Case {
    fs::path path;
    std::string followed;  // with Links::follow
    std::string refused;   // with Links::refuse: a link at the end is refused first
  };
  const std::vector<Case> cases = {
      {dir / "fd-link", not_regular, link},
      {dir / "dev-fd-link", not_regular, link},
      {dir / "folder-fd-link/file", not_regular, not_regular},
      {dir / "cwd-link", not_regular, link},
      {dir / "root-link", not_regular, link},
      {fd_path, not_regular, not_regular},
      {cwd_path, not_regular, not_regular},
      {root_path, not_regular, not_regular},
      {dir / "folder/file", file, file},
      {dir / "file-link", file, link},
      {dir / "folder-link/file", file, file},
      {fs::relative(dir / "folder-link/file", fs::current_path()), file, file},
      {dir / "loop", "error: Too many levels of symbolic links (os error 40)", link},
      {dir / "dangling", "error: No such file or directory (os error 2)", link},
      {dir / "folder-link", "error: Is a directory (os error 21)", link},
      {dir / "file-link/", "error: Not a directory (os error 20)", "error: Not a directory (os error 20)"},
  };
  using Open = std::function<Result<common::RegularFile>(const fs::path&, Links)>;
  const std::vector<std::pair<const char*, Open>> forms = {
      {"kernel", [](auto& p, Links l) { return common::RegularFile::open(p, l); }},
      {"walk", [](auto& p, Links l) { return common::RegularFile::open_by_walk(p, l); }},
  };
  for (const auto& [form, open] : forms) {
    for (const Case& c : cases) {
      EXPECT_EQ(outcome(open(c.path, Links::follow)), c.followed) << form << ", following: " << c.path;
      EXPECT_EQ(outcome(open(c.path, Links::refuse)), c.refused) << form << ", refusing: " << c.path;
    }
  }
  // A folder to open beneath (a repository, a worktree) is held to the same rule: reached through a
  // user's links, never through a process link, which would lead into this process's own working
  // folder or into another's files.
  const fs::path folder_rel = fs::relative(dir / "folder", fs::current_path());
  fs::create_symlink("/proc/self/cwd/" + folder_rel.string(), dir / "cwd-folder-link");
  const std::vector<std::pair<fs::path, std::string>> bases = {
      {"/proc/self/cwd/" + folder_rel.string(), not_regular},
      {"/proc/" + std::to_string(::getpid()) + "/cwd/" + folder_rel.string(), not_regular},
      {"/proc/self/root" + (dir / "folder").string(), not_regular},
      {"/proc/self/fd/" + std::to_string(folder_fd.get()), not_regular},
      {"/dev/fd/" + std::to_string(folder_fd.get()), not_regular},
      {dir / "cwd-folder-link", not_regular},
      {dir / "folder", file},
      {dir / "folder-link", file},
      {dir / "file-link", "error: Not a directory (os error 20)"},
      {dir / "missing", "error: No such file or directory (os error 2)"},
  };
  for (const auto& [base, expected] : bases) {
    EXPECT_EQ(outcome(common::RegularFile::open_beneath(base, "file")), expected) << "kernel, beneath " << base;
    EXPECT_EQ(outcome(common::RegularFile::open_beneath_by_walk(base, "file")), expected) << "walk, beneath " << base;
  }
  // The reader and the copier of users' files open the same way.
  EXPECT_EQ(common::read_regular_file_bounded(dir / "fd-link", 100, Links::follow).error(), common::kNotRegularRefusal);
  EXPECT_EQ(common::copy_regular_file_bounded(dir / "fd-link", dir / "copy", 100, Links::follow).error(),
            common::kNotRegularRefusal);
  EXPECT_FALSE(fs::exists(dir / "copy"));
}

// A kernel without openat2 answers ENOSYS; a container runtime's system-call filter answers EPERM
// for a call it does not know, and other filters EACCES or EINVAL. Whatever the answer, the process
// decides once that the walk opens its users' files: a settings file is read, a way out refused, an inside link refused as the walk refuses
// every link, and a process link refused; nothing fails with the filter's answer.
TEST(UserFileOpens, AFilterOrKernelRefusingOpenat2LeavesTheWalk) {
  test_support::TempDir dir;
  fs::create_directories(dir / "repo/.quillbay");
  std::ofstream(dir / "repo/.quillbay/config.json") << "{}";
  fs::create_symlink(".quillbay/config.json", dir / "repo/inner-link");
  std::ofstream(dir / "outside") << "OUTSIDE";
  fs::create_symlink("/proc/self/root" + (dir / "outside").string(), dir / "root-link");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const int refusal : {ENOSYS, EPERM, EACCES, EINVAL}) {
    std::string expected = "openat2 itself: " + common::os_error_text(refusal) + "\n" +
                           "the kernel resolves paths: no\n";
    for (const RefusedCase& c : cases_under_refused_openat2()) expected += std::string(c.name) + ": " + c.outcome + "\n";
    const auto ran = test_support::run_command(
        {self}, {}, {{"QB_OPENAT2_REFUSED", std::to_string(refusal) + "|" + dir.path().string()}});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, expected) << common::os_error_text(refusal);
  }
}

}  // namespace
