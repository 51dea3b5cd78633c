#!/usr/bin/env bash
# The two ways into the project on a Debian 12 machine:
#   ./dev.sh run    install what is missing, build the application (optimised), start it
#   ./dev.sh test   install what is missing, build and run the whole test suite under
#                   AddressSanitizer + UBSan, compiling the benchmarks in that same build while the
#                   tests run, so they keep building (for figures, build them optimised: see README)
#   ./dev.sh check [ctest arguments]   the sanitized build and the selected tests only
#                   (QB_TARGETS="agents_tests git_tests" builds only those targets and what they need)
set -euo pipefail
cd "$(dirname "$0")"

# QB_JOBS caps the build and test parallelism (several builds sharing one machine).
jobs=${QB_JOBS:-$(nproc)}
# Compiler cache outside the checkout, keyed on paths relative to it, so a fresh clone in any
# folder reuses earlier compilations.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Precompiled headers are cached only when ccache may ignore their defines and timestamps.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

run_tests() {
  local dir=$1; shift
  # A private session bus (for the keychain and single-instance tests) and a virtual display. The
  # session's services get a home folder in the build tree, as each test process gets its own, so
  # the suite writes nothing in the real one. Many tests wait on child processes, so a few more
  # run at once than there are cores.
  # The packed agent runtimes stay cached in the real home across runs, so a warm run downloads
  # nothing.
  local home="$PWD/$dir/session-home"
  rm -rf "$home" && mkdir -p "$home"
  QUILLBAY_TEST_PEERS_CACHE="${QUILLBAY_TEST_PEERS_CACHE:-$HOME/.cache/quillbay-test-peers}" HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
    ctest --test-dir "$dir" --output-on-failure -j "$((jobs + 2))" --timeout 600 "$@"
}

# The sanitized test configuration: unoptimised, with line tables (test code without them:
# cmake/Precompiled.cmake). The suite mostly waits on child processes: optimising the libraries
# would add half again to their compile time to save about an eighth of the run. Its benchmarks
# build only on request.
build_sanitized() {
  configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DQUILLBAY_SANITIZE=ON -DQUILLBAY_BUILD_BENCH=ON
  # shellcheck disable=SC2086 # QB_TARGETS is a list of target names
  cmake --build build-asan -j "$jobs" ${QB_TARGETS:+--target $QB_TARGETS}
}

case "${1:-}" in
  run)
    tools/setup-deps.sh
    configure build -DCMAKE_BUILD_TYPE=Release
    cmake --build build -j "$jobs" --target quillbay quillbay-invoke
    exec build/quillbay "${@:2}"
    ;;
  test)
    tools/setup-deps.sh
    build_sanitized
    # The benchmarks compile against the same libraries, so they keep building without a second,
    # optimised build of the whole back end. They build while the tests run, at the lowest priority:
    # most tests wait on child processes, and the compiler takes only the time the tests leave idle.
    # Once the tests are done, whatever is left of that build runs at normal priority: on a machine
    # kept busy by other work a build at the lowest priority would barely move. Ninja stops cleanly
    # on SIGTERM, and the second run builds only what the first did not finish.
    bench_log=build-asan/benchmarks-build.log
    nice -n 19 ninja -C build-asan -j "$jobs" qb_benchmarks >"$bench_log" 2>&1 &
    bench_pid=$!
    tests_status=0
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan || tests_status=$?
    kill -TERM "$bench_pid" 2>/dev/null || true
    wait "$bench_pid" || true
    bench_status=0
    ninja -C build-asan -j "$jobs" qb_benchmarks >>"$bench_log" 2>&1 || bench_status=$?
    if ((bench_status)); then
      cat "$bench_log"
      echo "The benchmarks did not build." >&2
    fi
    ((tests_status == 0 && bench_status == 0)) || exit 1
    ;;
  check)
    # The sanitized build and the tests ctest selects from the remaining arguments (-R, -L, …),
    # without the optimised benchmark build: the quick loop while working on one part.
    build_sanitized
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan "${@:2}"
    ;;
  *)
    echo "usage: ./dev.sh run|test|check [ctest arguments]" >&2
    exit 2
    ;;
esac
