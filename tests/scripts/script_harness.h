// Runs the runtime scripts as Quillbay does: with the managed node from the real runtime archives, each
// script staged beside its runtime's node_modules, as a child process whose event lines are read as they
// come and whose standard input takes control lines.
//
// The real installs are unpacked once per machine into the peers cache, keyed by the embedded
// manifest's archive digests (a test process that finds them there unpacks nothing), from the archives
// that tools/pack-runtime-archives caches.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime_env/runtime_archive.h"
#include "runtime_env/runtime_manifest.h"
#include "runtime_env/test_archives.h"
#include "support/peers_cache.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

extern char** environ;

namespace script_harness {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The install tree of a component, unpacked from the real archive; empty with *skip set when npm cannot
// be reached and nothing is cached, empty with *failure set on any other fault.
inline fs::path real_install(const std::string& component, std::string* skip, std::string* failure) {
  auto manifest = managed_runtime::parse_runtime_manifest(managed_runtime::embedded_manifest_text());
  if (!manifest) return *failure = manifest.error(), fs::path{};
  const auto& archive = manifest->components.at(component).platforms.at("linux-x86_64");
  fs::path dir = test_support::peers_cache() / "installs" / (component + "-" + archive.sha256.substr(0, 16));
  if (fs::exists(dir / ".complete")) return dir;

  std::string file_name = fs::path(archive.url).filename().string();
  fs::path file = test_support::peers_cache() / "fixture-out" / file_name;
  test_support::TempDir out;
  if (!fs::exists(file) || test_archives::file_sha256(file) != archive.sha256) {
    auto packed = test_support::run_command(
        {"bash", std::string(QB_SOURCE_DIR) + "/tools/pack-runtime-archives", "--build-dir",
         fs::path(QB_RUNTIME_ARCHIVE_TOOL_PATH).parent_path().string(), "--out", out.path().string(), "--base-url",
         "http://127.0.0.1/runtime", "--component", component, "--npm-cache", test_support::peers_cache().string()});
    if (packed.exit_code == 3) return *skip = "npm registry unreachable and no archives cached", fs::path{};
    if (packed.exit_code != 0) return *failure = "pack-runtime-archives failed: " + packed.err, fs::path{};
    file = out / file_name;
  }
  if (test_archives::file_sha256(file) != archive.sha256) return *failure = "packed archive differs from the manifest: " + file.string(), fs::path{};
  // Unpacked beside its final place and renamed into it, so concurrent tests never see half a tree.
  fs::path staging = dir.string() + ".tmp-" + std::to_string(getpid());
  fs::remove_all(staging);
  fs::create_directories(staging);
  if (auto unpacked = runtime_archive::unpack_runtime_archive_file(file, staging); !unpacked)
    return *failure = unpacked.error(), fs::path{};
  std::ofstream(staging / ".complete") << archive.sha256;
  std::error_code ec;
  fs::rename(staging, dir, ec);
  if (ec) fs::remove_all(staging);  // another test finished first
  return dir;
}

inline fs::path script_source(const std::string& name) { return fs::path(QB_SOURCE_DIR) / "scripts" / name; }

// Copies a runtime script into dir, beside a link to the install's node_modules, as the adapter
// invocations stage it into the install.
inline fs::path stage_script(const fs::path& dir, const std::string& name, const fs::path& install) {
  fs::create_directories(dir);
  fs::copy_file(script_source(name), dir / name, fs::copy_options::overwrite_existing);
  if (!install.empty() && !fs::exists(dir / "node_modules")) fs::create_directory_symlink(install / "node_modules", dir / "node_modules");
  return dir / name;
}

// A running script: its standard output read line by line on a thread of its own, standard error
// collected, standard input open for control lines. The whole process group is killed when it goes.
class ScriptChild {
 public:
  ScriptChild(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
              const fs::path& cwd) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) vars[k] = *v;
      else vars.erase(k);
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(in[0]), close(out[1]), close(err[1]);
    stdin_ = in[1];
    out_thread_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    err_thread_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        stderr_.append(buf, n);
      }
      close(fd);
    });
  }
  ~ScriptChild() {
    if (pid_ > 0 && !exit_code_) {
      kill(-pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    close_stdin();
    out_thread_.join();
    err_thread_.join();
  }

  pid_t pid() const { return pid_; }

  // The next line of standard output, waiting up to timeout; none at the end or on time-out.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return next_ < lines_.size() || out_closed_; });
    if (next_ < lines_.size()) return lines_[next_++];
    return std::nullopt;
  }
  // Reads lines until one is a JSON object of that "type"; none when the output ends first.
  std::optional<json> wait_for(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = next_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      auto j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return j;
    }
    return std::nullopt;
  }
  void write_line(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_), stdin_ = -1;
  }
  // Waits for the exit; the exit code, or -1 after a signal or the time-out (the group is then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(180)) {
    if (exit_code_) return *exit_code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        exit_code_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);  // anything the script left behind in its group
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *exit_code_;
  }
  // Every line of standard output (after the exit, all of them).
  std::vector<std::string> lines() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return out_closed_; });
    return lines_;
  }
  std::string stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      pending.append(buf, n);
      std::lock_guard lock(mutex_);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) lines_.push_back(pending.substr(0, nl));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    out_closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> exit_code_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool out_closed_ = false;
  std::string stderr_;
  std::thread out_thread_, err_thread_;
};

// Every line of an adapter's standard output must be one JSON object with a string "type".
inline void expect_event_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    ASSERT_TRUE(j.contains("type") && j["type"].is_string()) << line;
  }
}

inline std::vector<json> events_of(const std::vector<std::string>& lines, const std::string& type) {
  std::vector<json> out;
  for (const auto& line : lines) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) out.push_back(j);
  }
  return out;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace script_harness
