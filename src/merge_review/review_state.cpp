/*
 * Keeps a mutex-guarded count of running reviews, in which an unmatched end leaves zero unchanged.
 */
#include "merge_review/review_state.h"

namespace merge_review {

void MergeReviewState::begin_review() {
  std::lock_guard lock(in_flight_mutex_);
  ++in_flight_;
}

void MergeReviewState::end_review() {
  std::lock_guard lock(in_flight_mutex_);
  if (in_flight_ > 0) --in_flight_;
  in_flight_changed_.notify_all();
}

size_t MergeReviewState::reviews_in_flight() const {
  std::lock_guard lock(in_flight_mutex_);
  return in_flight_;
}

bool MergeReviewState::wait_idle_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(in_flight_mutex_);
  // The condition is tested before the first sleep, so an idle state answers true at once, even
  // with a zero timeout.
  return in_flight_changed_.wait_for(lock, timeout, [this] { return in_flight_ == 0; });
}

}  // namespace merge_review
