// An application handle for tests and benchmarks: its data and cache directories under root, no
// event sinks, a small runtime, and a run registry and MCP context of its own (as the front doors
// register them).
#pragma once

#include <filesystem>
#include <memory>

#include "app/app_handle.h"
#include "common/clock.h"

namespace test_support {

// worker_threads 0 means one per core, as in the application.
app::AppHandle make_test_app(const std::filesystem::path& root, unsigned worker_threads = 1);
// The same on a clock the test controls.
app::AppHandle make_test_app(const std::filesystem::path& root, std::shared_ptr<common::Clock> clock,
                             unsigned worker_threads = 1);

// A bare handle (directories under root, one worker, nothing managed) kept until the program ends:
// an asynchronous command's task may drop its copy of the handle after replying, and the last copy
// must not be released on the runtime's own thread.
app::AppHandle& program_lifetime_app(const std::filesystem::path& root);

}  // namespace test_support
