#include "support/syscall_refusal.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>

namespace test_support {

bool refuse_on_this_thread(const std::vector<RefusedCall>& calls) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  const auto load = [](uint32_t offset) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); };
  const auto jump_unless = [](uint32_t value, uint8_t skip) {
    return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
  };
  const auto answer = [](uint32_t action) { return sock_filter BPF_STMT(BPF_RET | BPF_K, action); };
  // Calls of another architecture's numbering go through; each refused call is a block that the
  // next begins after, and whatever no block refuses goes through.
  std::vector<sock_filter> filter = {load(offsetof(seccomp_data, arch)),
                                     sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
                                     answer(SECCOMP_RET_ALLOW)};
  for (const RefusedCall& call : calls) {
    filter.push_back(load(offsetof(seccomp_data, nr)));
    filter.push_back(jump_unless(static_cast<uint32_t>(call.number), call.command ? 3 : 1));
    if (call.command) {
      // The second argument's low half, on these little-endian machines.
      filter.push_back(load(offsetof(seccomp_data, args[1])));
      filter.push_back(jump_unless(*call.command, 1));
    }
    filter.push_back(answer(SECCOMP_RET_ERRNO | (static_cast<uint32_t>(call.error) & SECCOMP_RET_DATA)));
  }
  filter.push_back(answer(SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // Without privileges a filter needs no_new_privs, which binds this thread (and what it starts) only.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool with_pipe_growth_refused(const std::function<void()>& body) {
  bool filtered = false;
  std::thread thread([&] {
    filtered = refuse_on_this_thread({{__NR_fcntl, F_SETPIPE_SZ, EPERM}});
    if (filtered) body();
  });
  thread.join();
  return filtered;
}

}  // namespace test_support
