// Threads that run on their own, outside the executors (a run's lifecycle, the wait for a child
// nobody else waits for, a delayed kill), yet must not run on into the process's exit: each is kept
// in the process's one list from its start, and shutdown joins them all.
#pragma once

#include <chrono>
#include <functional>

namespace common::owned_threads {

// Starts body on a thread of its own, kept in the list until joined. Throws std::system_error as
// std::thread does when no thread can be started (body then never runs). Threads that have ended
// are joined here too, so the list holds only the running ones and the latest ended.
void start(std::function<void()> body);

// Waits up to bound for every started thread to end and joins those that have. True when none is
// left running; the ones still running stay in the list for a later call.
bool join_all(std::chrono::milliseconds bound);

}  // namespace common::owned_threads
