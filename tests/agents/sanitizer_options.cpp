// AddressSanitizer's options for the agents tests' executable. Freed blocks wait in the sanitizer's
// quarantine (256 MiB by default) before they are reused, which would count every freed copy of a
// 32 MiB line or a long streamed text as growth; a small quarantine keeps the memory bounds of the
// output reader and of a finalised run's streamed text on what the code under test holds.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif
