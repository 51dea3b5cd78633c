// The quillbay executable. The first argument alone chooses the process mode: the Codex adapter
// child, or the desktop application.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--quillbay-codex-adapter") == 0) {
    std::fprintf(stderr, "Codex adapter is not available in this build\n");
    return 1;
  }
  std::fprintf(stderr, "The desktop shell is not built yet.\n");
  return 1;
}
