// The registry of running reviews (`MergeReviewState`), one managed state object per application:
// `runs` maps a run id to its runner, `workspaces` a run id to its review worktree. A review is
// registered while `runs` holds its id; a synthesis never is. Each map has a lock of its own, held
// for one lookup, insert or removal and never together with the other (nor while a process is
// waited for, the store written or an event sent).
//
// It also counts the reviews whose end has not been handled yet (registered, and neither their
// runner's exit nor a stop has finished with them), so that callers can wait for quiet.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agents/agent_state.h"
#include "common/poison_mutex.h"
#include "merge_review/workspace.h"
#include "process/streaming_child.h"

namespace merge_review {

using RunnerHandle = std::shared_ptr<process_stream::StreamingChild>;

class MergeReviewState {
 public:
  common::PoisonMutex<std::map<std::string, RunnerHandle>> runs;
  common::PoisonMutex<std::map<std::string, ReviewWorkspace>> workspaces;
  agents::RunsInFlight in_flight;
};

}  // namespace merge_review
