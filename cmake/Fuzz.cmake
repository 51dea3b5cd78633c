# Fuzz targets: fuzz/<name>_fuzz.cpp holds one entry point in the libFuzzer form
# (LLVMFuzzerTestOneInput), linked here with the project's own driver (fuzz/driver/) so g++ with the
# sanitizers builds it; a clang with -fsanitize=fuzzer can link the same file with fuzz/support/.
# Each target replays fuzz/corpus/<name>/ and runs a short deterministic mutation under CTest
# (label "fuzz"); `<name> --long fuzz/corpus/<name>` is the million-input run.
add_library(qb_fuzz_support STATIC ${CMAKE_SOURCE_DIR}/fuzz/support/fuzz_check.cpp)
target_include_directories(qb_fuzz_support PUBLIC ${CMAKE_SOURCE_DIR}/fuzz)
add_library(qb_fuzz_driver STATIC ${CMAKE_SOURCE_DIR}/fuzz/driver/driver.cpp ${CMAKE_SOURCE_DIR}/fuzz/driver/mutator.cpp)
target_link_libraries(qb_fuzz_driver PUBLIC qb_fuzz_support Threads::Threads)

# What each target reads, and the library that holds it.
set(qb_fuzz_libs_command_args qb_ipc)
set(qb_fuzz_libs_app_server_lines qb_codex_adapter)
set(qb_fuzz_libs_run_output_lines qb_agents)
set(qb_fuzz_libs_worktree_config qb_git)
set(qb_fuzz_libs_gitignore qb_git qb_process)
set(qb_fuzz_libs_mcp_request_body qb_mcp)
set(qb_fuzz_line_targets app_server_lines run_output_lines)

file(GLOB qb_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(fuzz_file ${qb_fuzz_sources})
  get_filename_component(fuzz_file_name ${fuzz_file} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" target ${fuzz_file_name})
  set(exe fuzz_${target})
  add_executable(${exe} ${fuzz_file})
  if(target IN_LIST qb_fuzz_line_targets)
    target_sources(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/support/line_stream.cpp)
  endif()
  target_link_libraries(${exe} PRIVATE qb_fuzz_driver ${qb_fuzz_libs_${target}})
  set(artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts/${target})
  file(MAKE_DIRECTORY ${artifacts})
  # A few seconds on a loaded machine: the corpus, then 20,000 mutated inputs at most (or 20 s).
  add_test(NAME fuzz_${target}
           COMMAND ${exe} --runs=20000 --max-seconds=20 --artifacts=${artifacts}
                   ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target})
  set_tests_properties(fuzz_${target} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
