// Pipes that cannot be grown, as when the user's pipe pages are used up (pipe-user-pages-soft): the
// kernel then refuses F_SETPIPE_SZ with EPERM. Made for one thread alone, so nothing else of the
// test process or the machine is touched.
#pragma once

#include <functional>

namespace test_support {

// Runs body on a thread of its own on which F_SETPIPE_SZ fails with EPERM (a seccomp filter), as
// it does on every thread that thread starts (a streaming child's watcher) and in the programs it
// runs; returns once body has returned. False, with body not run, where no such filter can be set.
bool with_pipe_growth_refused(const std::function<void()>& body);

}  // namespace test_support
