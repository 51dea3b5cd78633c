// The repository lock's wait ends on the waiting thread's cancellation, woken by the cancel, while
// another operation holds the repository; the holder and the other waiters go on as before.
#include "git/repo_lock.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "process/cancellation.h"
#include "support/temp_dir.h"

namespace {

// An operation that holds the repository until let go.
class HeldRepository {
 public:
  explicit HeldRepository(std::string repo) : repo_(std::move(repo)) {
    holder_ = std::thread([this] {
      held_ok_ = static_cast<bool>(git_workspace::with_repo_git_lock(repo_, "worktree_finalize", [this]() -> Status {
        holding_.count_down();
        release_.get_future().wait();
        return {};
      }));
    });
    holding_.wait();
  }
  ~HeldRepository() { let_go(); }

  void let_go() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }
  bool held_ok() const { return held_ok_; }

 private:
  std::string repo_;
  std::latch holding_{1};
  std::promise<void> release_;
  std::thread holder_;
  bool held_ok_ = false;
};

TEST(RepoLock, ACancelEndsTheWaitWhileAnotherOperationHoldsTheRepository) {
  test_support::TempDir dir;
  const std::string repo = dir.path().string();
  HeldRepository held(repo);

  // A waiter whose token is cancelled while it waits: its body never runs, it fails with the
  // cancellation's text, and the repository is still held.
  auto token = std::make_shared<cancellation::Token>();
  std::latch about_to_wait(1);
  bool cancelled_body_ran = false;
  std::optional<Status> cancelled;
  std::thread waiter([&] {
    cancellation::Scope scope(token);
    about_to_wait.count_down();
    cancelled = git_workspace::with_repo_git_lock(repo, "worktree_create", [&]() -> Status {
      cancelled_body_ran = true;
      return {};
    });
  });
  // A waiter without a token, which waits its turn.
  bool patient_body_ran = false;
  std::optional<Status> patient;
  std::thread patient_waiter([&] {
    patient = git_workspace::with_repo_git_lock(repo, "worktree_cleanup", [&]() -> Status {
      patient_body_ran = true;
      return {};
    });
  });
  about_to_wait.wait();
  token->cancel();
  waiter.join();  // ends with the repository still held
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error(), cancellation::kCancelled);
  EXPECT_FALSE(cancelled_body_ran);

  // A token cancelled already never waits.
  {
    cancellation::Scope scope(token);
    auto refused = git_workspace::with_repo_git_lock(repo, "worktree_create", []() -> Status { return {}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), cancellation::kCancelled);
  }

  held.let_go();
  patient_waiter.join();
  EXPECT_TRUE(held.held_ok());
  ASSERT_TRUE(patient);
  EXPECT_TRUE(*patient) << patient->error();
  EXPECT_TRUE(patient_body_ran);
  // Nothing is left held: a later section runs.
  EXPECT_TRUE(git_workspace::with_repo_git_lock(repo, "worktree_cleanup", []() -> Status { return {}; }));
}

}  // namespace
