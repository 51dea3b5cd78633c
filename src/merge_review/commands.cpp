/*
 * Binds the page's merge-review commands to the functions that do the work. A handler decodes its
 * arguments and, where needed, the shared review state, and TRY returns the first failure as the
 * reply. Starting and synthesizing then run as blocking jobs, while stopping and asking are
 * answered directly.
 */
#include "merge_review/commands.h"

#include "app/async_runtime.h"
#include "merge_review/review.h"
#include "merge_review/review_state.h"
#include "merge_review/synthesis.h"

namespace merge_review {

using command_registry::Call;
using command_registry::Mode;
using command_registry::OrderedJson;
using command_registry::Reply;
using command_registry::Signature;

void register_merge_review_commands(command_registry::CommandTable& table) {
  table.add(Signature("start_merge_review", Mode::async)
                .arg<StartMergeReviewRequest>("request")
                .returns<StartMergeReviewResponse>(),
            [](Call& call) -> Reply {
    // Decoded before the job is started, so a malformed request is refused without using the pool.
    auto request = TRY(call.arg<StartMergeReviewRequest>("request"));
    auto state = TRY(call.state<MergeReviewState>("state"));
    const app::AppHandle app = call.app();
    // The job captures the locals by reference, so it must have ended before run_blocking returns.
    return app.runtime().run_blocking<OrderedJson>("Merge review", [&]() -> Reply {
      // The request is moved out, so this job can run only once.
      return to_json(TRY(start_merge_review_blocking(app, state, std::move(request))));
    });
  });
  table.add(Signature("synthesize_merge_resolutions", Mode::async)
                .arg<SynthesizeMergeResolutionsRequest>("request")
                .returns<SynthesizeMergeResolutionsResponse>(),
            [](Call& call) -> Reply {
    // Synthesis needs no review state: it works from the app and the request alone.
    auto request = TRY(call.arg<SynthesizeMergeResolutionsRequest>("request"));
    const app::AppHandle app = call.app();
    return app.runtime().run_blocking<OrderedJson>("Merge synthesis", [&]() -> Reply {
      return to_json(TRY(synthesize_merge_resolutions_blocking(app, request)));
    });
  });
  table.add(Signature("stop_merge_review", Mode::sync).arg<std::string>("run_id").returns<void>(),
            [](Call& call) -> Reply {
    auto state = TRY(call.state<MergeReviewState>("state"));
    auto run_id = TRY(call.arg<std::string>("run_id"));
    TRY(stop_merge_review(call.app(), *state, run_id));
    // A command declared as returning void still needs a reply, which is null.
    return command_registry::reply_null();
  });
  table.add(Signature("is_merge_review_running", Mode::sync).arg<std::string>("run_id").returns<bool>(),
            [](Call& call) -> Reply {
    auto state = TRY(call.state<MergeReviewState>("state"));
    auto run_id = TRY(call.arg<std::string>("run_id"));
    // TRY keeps a failed lookup apart from a plain false.
    return OrderedJson(TRY(is_merge_review_running(*state, run_id)));
  });
}

}  // namespace merge_review
