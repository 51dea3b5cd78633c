#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ipc/command_registry.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using command_registry::Call;
using command_registry::Mode;
using command_registry::Reply;

// An asynchronous command can outlive every other handle of its application: the last handle is
// then released on a runtime thread, which must not try to join itself.
TEST(RuntimeLifetime, LastHandleReleasedInsideAnAsynchronousCommand) {
  test_support::TempDir dir;
  command_registry::CommandTable table;
  table.add("slow", Mode::async, [](Call&) -> Reply {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return command_registry::OrderedJson("done");
  });
  std::promise<std::string> answered;
  {
    app::AppHandle app = test_support::make_test_app(dir.path(), 2);
    command_registry::Invocation inv{"slow", {}, [&](Reply r) { answered.set_value(r.value().get<std::string>()); }};
    ASSERT_TRUE(command_registry::dispatch(table, app, std::move(inv)));
  }  // the caller's handle is gone while the task still runs
  EXPECT_EQ(answered.get_future().get(), "done");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the task's handle goes away here
}

}  // namespace
