/*
 * Lets the page start a merge review, synthesize resolutions, stop a run and ask whether one is
 * running. The first two are async and work on the blocking pool. The other two answer directly,
 * passing the run's id and the same managed MergeReviewState that starting a review uses.
 */
#include "commands/glue.h"

#include "app/async_runtime.h"
#include "db/store.h"
#include "merge_review/review.h"
#include "merge_review/review_state.h"
#include "merge_review/synthesis.h"

namespace page_commands {


void register_merge_review_commands(command_registry::CommandTable& table) {
  table.add(command("start_merge_review", Mode::async)
                .arg<merge_review::StartMergeReviewRequest>("request")
                .returns<merge_review::StartMergeReviewResponse>(),
            [](Call& call, merge_review::StartMergeReviewRequest request) -> Reply {
    auto state = TRY(call.state<merge_review::MergeReviewState>("state"));
    const app::AppHandle app = call.app();
    const agents::RunDeps deps = agents::run_deps_of(app);
    // The closure borrows this frame's locals and moves request out of them, so the handler must
    // not return before the work has ended.
    return app.runtime().run_blocking<OrderedJson>("Merge review", [&]() -> Reply {
      return to_json(TRY(merge_review::start_merge_review_blocking(app, deps, state, std::move(request))));
    });
  });
  table.add(command("synthesize_merge_resolutions", Mode::async)
                .arg<merge_review::SynthesizeMergeResolutionsRequest>("request")
                .returns<merge_review::SynthesizeMergeResolutionsResponse>(),
            [](Call& call, merge_review::SynthesizeMergeResolutionsRequest request) -> Reply {
    const app::AppHandle app = call.app();
    return app.runtime().run_blocking<OrderedJson>("Merge synthesis", [&]() -> Reply {
      return to_json(TRY(merge_review::synthesize_merge_resolutions_blocking(app, agents::run_deps_of(app), request)));
    });
  });
  table.add(command("stop_merge_review", Mode::sync).arg<std::string>("run_id").returns<void>(),
            [](Call& call, std::string run_id) -> Reply {
    auto state = TRY(call.state<merge_review::MergeReviewState>("state"));
    // The state is required, but the store is optional: without one, a null pointer is passed. The
    // temporary that holds the store lasts until the call returns.
    TRY(merge_review::stop_merge_review(call.app(), call.app().try_state<db::Store>().get(), *state, run_id));
    return command_registry::reply_null();
  });
  table.add(command("is_merge_review_running", Mode::sync).arg<std::string>("run_id").returns<bool>(),
            [](Call& call, std::string run_id) -> Reply {
    auto state = TRY(call.state<merge_review::MergeReviewState>("state"));
    return OrderedJson(TRY(merge_review::is_merge_review_running(*state, run_id)));
  });
}

}  // namespace page_commands
