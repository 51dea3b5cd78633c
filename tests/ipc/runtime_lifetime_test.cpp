#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/owned_threads.h"
#include "ipc/command_registry.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/thread_census.h"

namespace {

using command_registry::Call;
using command_registry::Mode;
using command_registry::Reply;

// An asynchronous command can outlive every other handle of its application: the last handle is
// then released on a runtime thread, which must not try to join itself. The runtime's threads are
// still joined by the process's join of its owned threads, as every front door does at its exit, so
// none is left ending (its per-thread state unreleased) while the process exits.
TEST(RuntimeLifetime, TheLastHandleReleasedInsideAnAsynchronousCommandLeavesNoThreadPastTheJoin) {
  test_support::TempDir dir;
  const size_t threads_before = test_support::live_thread_count();
  test_support::PerThreadState command_thread_state;
  std::promise<void> caller_let_go;
  command_registry::CommandTable table;
  // The command waits for its caller to let go, so the call's own handle is the last.
  table.add("hold", Mode::async, [&, let_go = caller_let_go.get_future().share()](Call&) -> Reply {
    command_thread_state.hold_on_this_thread();
    let_go.wait();
    return command_registry::OrderedJson("done");
  });
  std::promise<std::string> answered;
  {
    app::AppHandle app = test_support::make_test_app(dir.path(), 2);
    command_registry::Invocation inv{"hold", {}, [&](Reply r) { answered.set_value(r.value().get<std::string>()); }};
    ASSERT_TRUE(command_registry::dispatch(table, app, std::move(inv)));
  }
  caller_let_go.set_value();
  EXPECT_EQ(answered.get_future().get(), "done");
  ASSERT_TRUE(common::owned_threads::join_all(test_support::kPatience));
  EXPECT_TRUE(command_thread_state.released()) << "the command's thread was not joined";
  EXPECT_TRUE(test_support::eventually([&] { return test_support::live_thread_count() <= threads_before; }));
}

// An asynchronous call lets go of its application before it answers: a caller that lets go of its
// handle once answered holds the last, and the runtime is shut down and joined right there.
TEST(RuntimeLifetime, ACallerThatLetsGoOnceAnsweredEndsTheRuntimeItself) {
  test_support::TempDir dir;
  test_support::PerThreadState command_thread_state;
  command_registry::CommandTable table;
  table.add("hold", Mode::async, [&](Call&) -> Reply {
    command_thread_state.hold_on_this_thread();
    return command_registry::OrderedJson("done");
  });
  {
    app::AppHandle app = test_support::make_test_app(dir.path(), 2);
    std::promise<std::string> answered;
    // The delivery holds the call's thread a while after the caller has its answer, as a slow
    // delivery to the page does; the call must hold no handle by then.
    command_registry::Invocation inv{"hold", {}, [&](Reply r) {
                                       answered.set_value(r.value().get<std::string>());
                                       std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     }};
    ASSERT_TRUE(command_registry::dispatch(table, app, std::move(inv)));
    EXPECT_EQ(answered.get_future().get(), "done");
  }
  EXPECT_TRUE(command_thread_state.released()) << "the command's thread outlived the caller's last handle";
}

}  // namespace
