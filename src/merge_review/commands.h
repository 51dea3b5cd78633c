// The page's merge-review commands: "start_merge_review" and "synthesize_merge_resolutions"
// (asynchronous, their work on the blocking pool), "stop_merge_review" and
// "is_merge_review_running" (synchronous), served with the managed MergeReviewState.
#pragma once

#include "ipc/command_registry.h"

namespace merge_review {

void register_merge_review_commands(command_registry::CommandTable& table);

}  // namespace merge_review
