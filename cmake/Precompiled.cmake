# Precompiled headers: the stable third-party and standard headers most compile units parse, built
# once per kind of target (library code, tests, benchmarks) and shared by every target of that kind.
# Never a project header: an edit there would rebuild every compile unit. All targets of a kind share
# the global flags (sanitizers included); CMake adds -Winvalid-pch, so a unit that cannot use its
# header says so.
option(QUILLBAY_PCH "Precompile the common third-party and standard headers" ON)

set(qb_pch_headers_library
  <chrono> <filesystem> <functional> <map> <mutex> <optional> <string> <vector>
  <nlohmann/json.hpp>)
set(qb_pch_headers_test ${qb_pch_headers_library} <gtest/gtest.h>)
set(qb_pch_headers_bench ${qb_pch_headers_test} <benchmark/benchmark.h>)

# Gives target the precompiled headers of its kind: the first target of a kind builds them, the
# others reuse that build.
function(qb_precompile target kind)
  if(NOT QUILLBAY_PCH)
    return()
  endif()
  get_property(host GLOBAL PROPERTY qb_pch_host_${kind})
  if(host)
    target_precompile_headers(${target} REUSE_FROM ${host})
  else()
    target_precompile_headers(${target} PRIVATE ${qb_pch_headers_${kind}})
    set_property(GLOBAL PROPERTY qb_pch_host_${kind} ${target})
  endif()
endfunction()

# Library code compiles in batches of its files (one unit each): the template code a library's files
# share (json, containers, the store's callbacks) is instantiated and generated once per batch in
# place of once per file. Tests are one file each and stay as they are.
option(QUILLBAY_UNITY_BUILD "Compile each library's files in batches" ON)
function(qb_unity_build target)
  if(QUILLBAY_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
endfunction()
# The files of a batch share one unit, so two files of a library must not both define file-local
# helpers under one name: a helper both need is declared once, in a header. A file that must still
# compile alone gets SKIP_UNITY_BUILD_INCLUSION, with its reason beside it.
set_source_files_properties(
  # Inlined with the rest of its batch, GCC 12 reports the destruction of the watchdog's session
  # list (a Result of a map) as freeing a non-heap object, the false positive commit_import.cpp
  # meets. Alone it meets it too in an optimised build, since its loop runs as a periodic task: the
  # warning is off for this one file.
  ${QB_SRC}/agents/watchdog.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS -Wno-free-nonheap-object)

# Test and benchmark code (test files, test helpers, benchmarks) compiles unoptimised in a sanitized
# build: the code under test (the libraries) keeps the configuration's optimisation and the
# sanitizers, while the test code, most of the build, generates in far less time. All targets of
# that kind share it, precompiled headers included.
# Test code also leaves out debug information: a failed expectation names its file and line by
# itself, and a sanitizer's report still names the test's functions.
set(QUILLBAY_TEST_CODE_FLAGS "" CACHE STRING "Extra compile flags of test code")
if(QUILLBAY_SANITIZE AND NOT QUILLBAY_TEST_CODE_FLAGS)
  set(QUILLBAY_TEST_CODE_FLAGS -O0 -g0)
endif()
# Benchmark code in a sanitized build is only compiled and linked, to show it still builds: nothing
# runs it there (figures come from an optimised build), so it carries no sanitizer checks and no
# debug information, which halves its compile time. It still links against the sanitized libraries.
set(QUILLBAY_BENCH_CODE_FLAGS "" CACHE STRING "Extra compile flags of benchmark code")
if(QUILLBAY_SANITIZE AND NOT QUILLBAY_BENCH_CODE_FLAGS)
  set(QUILLBAY_BENCH_CODE_FLAGS -O0 -g0 -fno-sanitize=all)
endif()
# Gives target the extra compile flags of its kind of code: TEST or BENCH.
function(qb_code_flags target kind)
  if(QUILLBAY_${kind}_CODE_FLAGS)
    target_compile_options(${target} PRIVATE ${QUILLBAY_${kind}_CODE_FLAGS})
  endif()
endfunction()
# Files of a test folder's executable per batch.
set(QUILLBAY_TEST_BATCH_SIZE 12 CACHE STRING "Test files compiled in one unit")
