// The registry of running reviews (`MergeReviewState`), one managed state object per application:
// `runs` maps a run id to its runner, `workspaces` a run id to its review worktree. A review is
// registered while `runs` holds its id; a synthesis never is. Each map has a lock of its own, held
// for one lookup, insert or removal and never together with the other (nor while a process is
// waited for, the store written or an event sent).
//
// It also counts the reviews whose end has not been handled yet (registered, and neither their
// runner's exit nor a stop has finished with them), so that callers can wait for quiet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/poison_mutex.h"
#include "merge_review/workspace.h"
#include "runtime/streaming_child.h"

namespace merge_review {

using RunnerHandle = std::shared_ptr<process_stream::StreamingChild>;

class MergeReviewState {
 public:
  common::PoisonMutex<std::map<std::string, RunnerHandle>> runs;
  common::PoisonMutex<std::map<std::string, ReviewWorkspace>> workspaces;

  void begin_review();
  void end_review();
  size_t reviews_in_flight() const;
  // Waits until no review is in flight, for at most timeout; true when none is.
  bool wait_idle_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex in_flight_mutex_;
  mutable std::condition_variable in_flight_changed_;
  size_t in_flight_ = 0;
};

}  // namespace merge_review
