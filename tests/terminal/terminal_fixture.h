// Shared set-up of the terminal session tests: a real repository with two commits, a managed
// worktree base in a temporary folder, shells chosen through SHELL (small scripts or /bin/sh), and a
// channel that records every message a session sends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "support/fake_programs.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "terminal/session_spawn.h"
#include "terminal/terminal_state.h"

namespace terminal_test {

using common::Json;
using namespace std::chrono_literals;

// Records a session's channel messages in order. With auto_acknowledge every output message is
// acknowledged as it arrives (once the session is known); otherwise the test acknowledges. The
// session's channel keeps the recorder alive, so threads that outlive a failed test never send to a
// freed one.
class RecordingChannel : public std::enable_shared_from_this<RecordingChannel> {
 public:
  static std::shared_ptr<RecordingChannel> make(bool auto_acknowledge = true) {
    return std::shared_ptr<RecordingChannel>(new RecordingChannel(auto_acknowledge));
  }

  terminal::TerminalChannel channel() {
    return [self = shared_from_this()](std::string_view text) { return self->receive(text); };
  }

  // Makes the session known; acknowledges what arrived before when auto-acknowledging.
  void attach(std::shared_ptr<terminal::TerminalManagerInner> manager, std::string session_id) {
    uint64_t last;
    {
      std::lock_guard lock(mutex_);
      manager_ = manager;
      session_id_ = std::move(session_id);
      last = last_sequence_;
    }
    if (auto_acknowledge_ && last > 0) (void)manager->acknowledge(session_id_, last);
  }
  void acknowledge_all() {
    uint64_t last;
    std::shared_ptr<terminal::TerminalManagerInner> manager;
    {
      std::lock_guard lock(mutex_);
      last = last_sequence_;
      manager = manager_.lock();
    }
    if (manager) (void)manager->acknowledge(session_id_, last);
  }
  // From now on every send fails, as when the page has gone.
  void break_delivery() { broken_ = true; }

  // Waits until pred holds over this channel (called under its lock, where the accessors below that
  // do not lock may be used); false on time-out.
  bool wait_until(const std::function<bool(const RecordingChannel&)>& pred, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(*this); });
  }
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 60s) {
    bool found = wait_until([&](const RecordingChannel& c) { return c.output_.find(text) != std::string::npos; }, limit);
    if (!found) ADD_FAILURE() << "no output \"" << text << "\"; output so far: " << output();
    return found;
  }
  // The exit message, waiting for it; null on time-out (the test has then failed).
  Json wait_for_exit(std::chrono::milliseconds limit = 60s) {
    if (!wait_until([](const RecordingChannel& c) { return c.exit_.has_value(); }, limit)) {
      ADD_FAILURE() << "no exit message; output so far: " << output();
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    return *exit_;
  }

  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  std::vector<Json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  uint64_t received_bytes() const { return output_.size(); }
  bool exited() const { return exit_.has_value(); }

 private:
  bool receive(std::string_view text) {
    if (broken_) return false;
    std::shared_ptr<terminal::TerminalManagerInner> manager;
    uint64_t acknowledge = 0;
    {
      std::lock_guard lock(mutex_);
      texts_.emplace_back(text);
      Json message = common::parse_json(text).value_or(Json());
      if (message["type"] == "output") {
        output_ += common::base64::decode(message["data_base64"].get<std::string>()).value_or("<bad base64>");
        last_sequence_ = message["sequence"].get<uint64_t>();
        if (auto_acknowledge_) {
          manager = manager_.lock();
          acknowledge = last_sequence_;
        }
      } else {
        exit_ = message;
      }
      messages_.push_back(std::move(message));
    }
    changed_.notify_all();
    if (manager) (void)manager->acknowledge(session_id_, acknowledge);
    return true;
  }

  explicit RecordingChannel(bool auto_acknowledge) : auto_acknowledge_(auto_acknowledge) {}

  const bool auto_acknowledge_;
  std::atomic<bool> broken_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::weak_ptr<terminal::TerminalManagerInner> manager_;  // weak: the manager holds this channel
  std::string session_id_;
  std::vector<Json> messages_;
  std::vector<std::string> texts_;
  std::string output_;
  uint64_t last_sequence_ = 0;
  std::optional<Json> exit_;
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_hermetic_git_env();
    ::setenv("QUILLBAY_WORKTREE_ROOT", (dir_ / "worktrees").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    repo_.write("README.md", "hello\n");
    first_ = repo_.commit_all("one");
    repo_.write("README.md", "hello again\n");
    second_ = repo_.commit_all("two");
  }
  void TearDown() override {
    state_.reset();
    ::unsetenv("QUILLBAY_WORKTREE_ROOT");
    ::setenv("SHELL", "/bin/sh", 1);
  }

  std::shared_ptr<terminal::TerminalManagerInner> manager() const { return state_->manager(); }

  // Opens a session on the channel and attaches the channel to it.
  Result<terminal::TerminalSessionInfo> open(RecordingChannel& channel, const std::string& commit, uint16_t cols = 80,
                                             uint16_t rows = 24) {
    auto info = terminal::spawn_terminal_session(manager(), {repo_.path().string(), commit, cols, rows,
                                                            channel.channel()});
    if (info) channel.attach(manager(), info->session_id);
    return info;
  }

  // Writes text to the session as the page does (base64 through the input decoder).
  Status type(const std::string& session_id, const std::string& text) {
    auto input = TRY(terminal::decode_terminal_input(common::base64::encode(text)));
    return terminal::write_terminal_session(manager(), session_id, input);
  }

  // A script used as the user's shell from now on.
  std::filesystem::path use_shell_script(const std::string& name, const std::string& body) {
    auto path = test_support::write_script(dir_ / "bin", name, body);
    ::setenv("SHELL", path.c_str(), 1);
    return path;
  }

  test_support::TempDir dir_;
  test_support::GitRepo repo_{dir_ / "repo"};
  std::string first_, second_;
  std::unique_ptr<terminal::TerminalState> state_ = std::make_unique<terminal::TerminalState>();
};

}  // namespace terminal_test
