// Cancelling one piece of work and the children it runs: the set-up of one agent run, for example,
// whose git a stop of that run must end. A Token is bound to the thread doing the work (Scope);
// the starting points ask the calling thread's token, so the work's own code checks nothing:
//   - process_runner::run starts no child once the token is cancelled, stops the group of a child
//     running when it is (SIGTERM, grace, SIGKILL, as on a deadline), and answers either with its
//     Cancelled error;
//   - the repository scheduler (git_workspace::with_repo_git_lock) runs no body once it is, and a
//     wait for a repository's lock ends when it is;
//   - the blocking pool (app::AsyncRuntime::run_blocking) runs the work it is handed under the
//     handing thread's token, and withdraws it, unstarted, when the token is cancelled while it
//     still waits for a thread.
// A wait that must end on a cancellation is woken by the cancel itself (Wake), not by looking again.
// Each refusal carries kCancelled. Unlike the application's stop (stop_gate.h), a cancellation
// ends only the work of one token, and what it ends is the work's owner's to record.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.h"

namespace cancellation {

// The one text of everything a cancellation refused or ended.
inline constexpr std::string_view kCancelled = "The work was stopped on request.";

class Token {
 public:
  // Cancels: every stop registered runs now, once, and nothing can be registered from now on.
  // A second cancel does nothing.
  void cancel();
  bool cancelled() const;

  // While it lives, the token's cancel runs stop (which must be quick and must not cancel again);
  // dropped once the watched child is over.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class Token;
    Watch(Token* token, uint64_t id) : token_(token), id_(id) {}
    Token* token_ = nullptr;
    uint64_t id_ = 0;
  };
  // Fails with kCancelled, registering nothing, once the token is cancelled.
  Result<Watch> watch(std::function<void()> stop);

 private:
  void forget(uint64_t id);

  mutable std::mutex mutex_;
  bool cancelled_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> stops_;
};

// Binds the token to the calling thread while it lives (the innermost scope counts; a null token
// binds none). The scope keeps the token alive.
class Scope {
 public:
  explicit Scope(std::shared_ptr<Token> token);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  friend std::shared_ptr<Token> current();
  std::shared_ptr<Token> token_;
  const Scope* outer_;
};

// The calling thread's token (null without one): what work handed on to another thread runs under.
std::shared_ptr<Token> current();

// Ends a wait on a condition variable when the calling thread's token is cancelled: while it lives,
// the cancel sets cancelled() and notifies `changed`, holding `mutex`. Without a token it never
// fires; with one cancelled already, cancelled() is true from the start.
//
// Lock order: a cancel holds the token's lock while it takes `mutex`, so a Wake is made before
// `mutex` is taken and destroyed after it is released (declare it before the lock):
//   cancellation::Wake wake(mutex, changed);
//   std::unique_lock lock(mutex);
//   changed.wait(lock, [&] { return ready || wake.cancelled(); });
class Wake {
 public:
  Wake(std::mutex& mutex, std::condition_variable& changed);
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Read with `mutex` held.
  bool cancelled() const { return cancelled_; }

 private:
  Token::Watch watch_or_cancelled(std::mutex& mutex, std::condition_variable& changed);

  bool cancelled_ = false;
  Token::Watch watch_;
};

// Fails with kCancelled when the calling thread's token is cancelled.
Status check_current();

// Registers stop with the calling thread's token (an empty watch without one); fails with
// kCancelled once that token is cancelled.
Result<Token::Watch> watch_current(std::function<void()> stop);

// True when the calling thread's token is cancelled.
bool current_cancelled();

}  // namespace cancellation
