#!/usr/bin/env bash
# The two ways into the project on a Debian 12 machine:
#   ./dev.sh run    install what is missing, build, start the application
#   ./dev.sh test   install what is missing, build, run the whole test suite
#                   (a normal build, then the tests again under AddressSanitizer + UBSan)
set -euo pipefail
cd "$(dirname "$0")"

jobs=$(nproc)
configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  local dir=$1
  # A private session bus (for the keychain and single-instance tests) and a virtual display.
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

case "${1:-}" in
  run)
    tools/setup-deps.sh
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    exec build/quillbay "${@:2}"
    ;;
  test)
    tools/setup-deps.sh
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests build
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLBAY_SANITIZE=ON -DQUILLBAY_BUILD_BENCH=OFF
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
    ;;
  *)
    echo "usage: ./dev.sh run|test" >&2
    exit 2
    ;;
esac
