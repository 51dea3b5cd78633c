// Threads that run on their own, outside the executors (a run's lifecycle, the wait for a child
// nobody else waits for, a delayed kill), yet must not run on into the process's exit: each is kept
// in the process's one list from its start, and shutdown joins them all. A thread that its owner
// lets go of unjoined (an executor stopped from one of its own threads) joins the list too, so no
// thread is left to end, with its per-thread state, while the process exits.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace common::owned_threads {

// Starts body on a thread of its own, kept in the list until joined. Throws std::system_error as
// std::thread does when no thread can be started (body then never runs). Threads that have ended
// are joined here too, so the list holds only the running ones and the latest ended.
void start(std::function<void()> body);

// Keeps the calling thread's own std::thread in the list, for an owner that lets go of it from that
// very thread (a thread cannot join itself). It counts as ended once the thread's function has
// returned and its thread-local objects are gone; joining it then waits for the rest of its exit
// (the libraries' per-thread state). self must be the calling thread.
void adopt_self(std::thread self);

// Waits up to bound for every started or adopted thread to end and joins those that have. True
// when none is left running; the ones still running stay in the list for a later call.
bool join_all(std::chrono::milliseconds bound);

}  // namespace common::owned_threads
