#include "merge_review/commands.h"

#include "merge_review/review.h"
#include "merge_review/review_state.h"
#include "merge_review/synthesis.h"

namespace merge_review {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;

void register_merge_review_commands(command_registry::CommandTable& table) {
  table.add("start_merge_review", Mode::async, [](Call& call) -> Reply {
    auto request = TRY(call.arg<StartMergeReviewRequest>("request"));
    auto state = TRY(call.state<MergeReviewState>("state"));
    const app::AppHandle app = call.app();
    return app.runtime().run_blocking<OrderedJson>("Merge review", [&]() -> Reply {
      return to_json(TRY(start_merge_review_blocking(app, state, std::move(request))));
    });
  });
  table.add("synthesize_merge_resolutions", Mode::async, [](Call& call) -> Reply {
    auto request = TRY(call.arg<SynthesizeMergeResolutionsRequest>("request"));
    const app::AppHandle app = call.app();
    return app.runtime().run_blocking<OrderedJson>("Merge synthesis", [&]() -> Reply {
      return to_json(TRY(synthesize_merge_resolutions_blocking(app, request)));
    });
  });
  table.add("stop_merge_review", Mode::sync, [](Call& call) -> Reply {
    auto state = TRY(call.state<MergeReviewState>("state"));
    auto run_id = TRY(call.arg<std::string>("runId"));
    TRY(stop_merge_review(call.app(), *state, run_id));
    return command_registry::reply_null();
  });
  table.add("is_merge_review_running", Mode::sync, [](Call& call) -> Reply {
    auto state = TRY(call.state<MergeReviewState>("state"));
    auto run_id = TRY(call.arg<std::string>("runId"));
    return OrderedJson(TRY(is_merge_review_running(*state, run_id)));
  });
}

}  // namespace merge_review
