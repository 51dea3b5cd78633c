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
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()
# Files whose file-local helpers share a name (and signature) with another file's of the same library
# compile on their own.
set_source_files_properties(
  ${QB_SRC}/codex_adapter/thread_selection.cpp
  ${QB_SRC}/codex_adapter/turn_completion.cpp
  ${QB_SRC}/codex_adapter/turn_input.cpp
  ${QB_SRC}/codex_adapter/turn_loop.cpp
  ${QB_SRC}/git/refs.cpp
  ${QB_SRC}/graph/commit_graph_commands.cpp
  ${QB_SRC}/launch/persisted_nodes.cpp
  ${QB_SRC}/login/claude_token_acceptance.cpp
  ${QB_SRC}/login/runtime_homes.cpp
  ${QB_SRC}/mcp/node_view.cpp
  ${QB_SRC}/mcp/server.cpp
  ${QB_SRC}/sync/cloud_requests.cpp
  ${QB_SRC}/sync/insights.cpp
  ${QB_SRC}/thread_control/thread_control_runtime.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
