#include "process/memory_return.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace memory_return {

void return_large_blocks_promptly() {
#if defined(__GLIBC__)
  // Either setting also ends glibc's raising of both bounds.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 2 << 20);
#endif
}

}  // namespace memory_return
