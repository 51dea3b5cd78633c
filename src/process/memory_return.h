// How this process's allocator gives freed memory back to the system. Called once at process start,
// beside the other process-wide settings (the application's and the harness's main).
#pragma once

namespace memory_return {

// Blocks of 1 MiB and more are mapped on their own and unmapped as soon as they are freed, and the
// free top of any allocation arena past 2 MiB goes back to the system when memory is freed into it.
//
// Left to itself, glibc raises both bounds each time a large block is freed (up to 32 MiB per block
// and 64 MiB per arena), and malloc_trim never trims the top of a thread's arena: after a run that
// streamed a long answer, its finalisation's large temporary buffers would stay resident for the
// life of the process. Without glibc (or under a sanitizer's allocator) this does nothing.
void return_large_blocks_promptly();

}  // namespace memory_return
