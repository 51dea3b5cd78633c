// System calls refused on one thread, as the kernel refuses them once a limit is reached: a seccomp
// filter on the calling thread, which the threads it starts afterwards and the programs they run
// inherit. Nothing else of the test process or the machine is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace test_support {

struct RefusedCall {
  long number;                      // the system call (__NR_...)
  std::optional<uint32_t> command;  // only with this second argument (fcntl's command)
  int error;                        // the errno it fails with
};

// Sets the filter on the calling thread. False where this system takes none (nothing changed).
bool refuse_on_this_thread(const std::vector<RefusedCall>& calls);

// Runs body on a thread of its own on which F_SETPIPE_SZ fails with EPERM, as it does once the
// user's pipe pages are used up (pipe-user-pages-soft), and returns once body has returned. False,
// with body not run, where no filter can be set.
bool with_pipe_growth_refused(const std::function<void()>& body);

}  // namespace test_support
