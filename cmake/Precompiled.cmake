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
