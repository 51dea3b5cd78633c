# Every folder under src/ is one static library named qb_<folder> (sub-folders: qb_<folder>_<sub>),
# built from the .cpp files directly inside it. Tests and benchmarks are found by name, so adding a
# file never needs an edit here; only a new folder or a new dependency does.

set(QB_SRC ${CMAKE_SOURCE_DIR}/src)
include(cmake/Precompiled.cmake)

function(qb_library name dir)
  if(dir STREQUAL "db")
    # The store is one library over its table-family sub-folders.
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${QB_SRC}/${dir}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${QB_SRC}/${dir}/*.cpp)
  endif()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${QB_SRC})
    qb_precompile(${name} library)
    qb_unity_build(${name})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${QB_SRC})
    set(scope INTERFACE)
  endif()
  target_link_libraries(${name} ${scope} ${ARGN})
endfunction()

# Folder libraries and what each one uses. Each links only libraries of its own layer or a lower one,
# one way (no cycle); tests/tools/layers_test.cpp holds the layers and checks both.
qb_library(qb_common   common   nlohmann_json::nlohmann_json Boost::boost PkgConfig::SODIUM Threads::Threads)
target_link_libraries(qb_common PUBLIC PkgConfig::ICU_UC)  # Unicode case mapping
qb_library(qb_platform platform qb_common)
qb_library(qb_log      log      qb_common)
qb_library(qb_app      app      qb_common qb_platform qb_log qb_process)
# Loopback HTTP listeners (Boost.Beast) for the application's local endpoints.
qb_library(qb_net      net      qb_common)
target_compile_definitions(qb_app PUBLIC QB_VERSION="${PROJECT_VERSION}")
qb_library(qb_ipc      ipc      qb_common qb_app qb_process qb_db)
qb_library(qb_db       db       qb_common PkgConfig::SQLITE3)
qb_library(qb_agents   agents   qb_common qb_log qb_app qb_db qb_git qb_process qb_runtime_env qb_login qb_graph qb_sync)
qb_library(qb_git      git      qb_common qb_platform qb_log qb_process)
qb_library(qb_graph    graph    qb_common qb_log qb_app qb_db qb_git)
# GCC 12's optimiser reports the destruction of a store read's set of commit ids (inside its
# expected wrapper, inlined into the read's std::function) as freeing a non-heap object; the set is
# an ordinary heap container. The warning is off for this one file.
set_source_files_properties(${QB_SRC}/graph/commit_import.cpp PROPERTIES COMPILE_OPTIONS -Wno-free-nonheap-object)
qb_library(qb_settings settings qb_common qb_app qb_db)
qb_library(qb_process  process  qb_common qb_platform)
if(QUILLBAY_DEV_BUILD)
  # A development build also finds the runtime scripts in the source tree (never a build path).
  target_compile_definitions(qb_process PRIVATE QB_DEV_SCRIPTS_DIR="${CMAKE_SOURCE_DIR}/scripts")
endif()
qb_library(qb_codex_adapter codex_adapter qb_common qb_platform qb_log qb_process)
# Managed runtimes: the manifest compiled in (from runtime-manifest.json), installs, doctor, commands.
qb_library(qb_runtime_env runtime_env qb_common qb_platform qb_app qb_process CURL::libcurl
           PkgConfig::LIBARCHIVE)
file(READ ${QB_SRC}/runtime_env/runtime-manifest.json QB_RUNTIME_MANIFEST_TEXT)
configure_file(${QB_SRC}/runtime_env/embedded_manifest.cpp.in ${CMAKE_BINARY_DIR}/generated/embedded_manifest.cpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QB_SRC}/runtime_env/runtime-manifest.json)
target_sources(qb_runtime_env PRIVATE ${CMAKE_BINARY_DIR}/generated/embedded_manifest.cpp)
if(QUILLBAY_DEV_BUILD)
  target_compile_definitions(qb_runtime_env PRIVATE QB_RUNTIME_MANIFEST_OVERRIDE)
endif()
qb_library(qb_sync     sync     qb_common qb_log qb_app qb_db qb_net qb_login CURL::libcurl)
# The sign-in pages' logo, compiled in as bytes.
file(READ ${QB_SRC}/sync/auth_callback_logo.png QB_AUTH_CALLBACK_LOGO_HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," QB_AUTH_CALLBACK_LOGO_BYTES "${QB_AUTH_CALLBACK_LOGO_HEX}")
configure_file(${QB_SRC}/sync/auth_callback_logo.cpp.in ${CMAKE_BINARY_DIR}/generated/auth_callback_logo.cpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QB_SRC}/sync/auth_callback_logo.png)
target_sources(qb_sync PRIVATE ${CMAKE_BINARY_DIR}/generated/auth_callback_logo.cpp)
# Shells in pseudo-terminals inside per-commit worktrees, and the installed external editors.
qb_library(qb_terminal terminal qb_common qb_log qb_app qb_git qb_process)
qb_library(qb_login    login    qb_common qb_platform qb_app qb_db qb_process qb_runtime_env PkgConfig::LIBSECRET)
# The Codex usage-limit read: the adapter child under a login profile's credentials.
qb_library(qb_provider_limits provider_limits qb_common qb_app qb_db qb_process qb_runtime_env qb_login)
# Model catalogues per provider: stored lists, refresh through the adapters, the background refresh.
qb_library(qb_runtime_model_catalog runtime_model_catalog qb_common qb_log qb_app qb_db qb_process qb_runtime_env
           qb_login)
qb_library(qb_diagnostics diagnostics qb_common qb_log qb_app)
qb_library(qb_launch        launch        qb_common qb_platform qb_log qb_app qb_db qb_git qb_graph qb_agents qb_login)
# The MCP tool server: the loopback endpoint (Boost.Beast), its callers, the catalogue and the
# dispatch; its tool families reach the store, the graph, git, runs and thread control.
# Thread control: the tools a run uses to start, message, wait for and stop other threads' runs.
qb_library(qb_thread_control thread_control qb_common qb_log qb_app qb_db qb_git qb_graph qb_agents qb_launch qb_login)
qb_library(qb_mcp           mcp           qb_common qb_log qb_app qb_db qb_git qb_graph qb_agents qb_launch qb_thread_control qb_net)
# Merge review: records, review worktrees, the runner and its runs.
qb_library(qb_merge_review  merge_review  qb_common qb_log qb_app qb_db qb_git qb_process qb_agents)
# The page's commands: glue over every subsystem, registered into the table the composing layer
# builds.
qb_library(qb_commands commands qb_ipc qb_app qb_db qb_git qb_process qb_runtime_env qb_sync qb_login
           qb_provider_limits qb_runtime_model_catalog qb_agents qb_diagnostics qb_launch qb_codex_adapter qb_graph
           qb_settings qb_merge_review qb_terminal qb_mcp)
# The whole back end: every subsystem's commands in one table, and the set-up sequence.
qb_library(qb_compose compose qb_commands qb_ipc qb_app qb_db qb_git qb_process qb_runtime_env qb_sync qb_login qb_provider_limits
           qb_runtime_model_catalog qb_agents qb_diagnostics qb_launch qb_thread_control qb_codex_adapter qb_graph qb_settings
           qb_merge_review qb_terminal qb_mcp)
add_library(qb_all INTERFACE)
target_link_libraries(qb_all INTERFACE qb_compose qb_codex_adapter)

# Packs the managed runtime archives reproducibly and computes their digests with the same unpack
# and fingerprint code as the installer (driven by tools/pack-runtime-archives).
add_executable(quillbay-runtime-archive tools/runtime_archive_tool.cpp)
target_link_libraries(quillbay-runtime-archive PRIVATE qb_runtime_env)
qb_precompile(quillbay-runtime-archive library)

# The page's typed bindings and the description of its interface, written at build time from the
# command registry (the application includes no bindings writer). The checked-in copy under web/
# must equal the generated bindings (test bindings_match_checked_in_copy).
file(GLOB qb_bindings_writer_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/bindings/*.cpp)
add_library(qb_bindings_writer STATIC ${qb_bindings_writer_sources})
target_include_directories(qb_bindings_writer PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(qb_bindings_writer PUBLIC qb_compose)
qb_precompile(qb_bindings_writer library)
add_executable(qb_generate_bindings tools/generate_bindings.cpp)
target_link_libraries(qb_generate_bindings PRIVATE qb_bindings_writer)
qb_precompile(qb_generate_bindings library)
set(qb_bindings_dir ${CMAKE_BINARY_DIR}/generated)
add_custom_command(OUTPUT ${qb_bindings_dir}/bindings.ts ${qb_bindings_dir}/interface.json
  COMMAND qb_generate_bindings --out ${qb_bindings_dir}
  DEPENDS qb_generate_bindings
  COMMENT "Writing the page's typed bindings and interface description")
add_custom_target(qb_bindings ALL DEPENDS ${qb_bindings_dir}/bindings.ts ${qb_bindings_dir}/interface.json)

# Headless harness: drives commands exactly as the page does.
add_executable(quillbay-invoke tools/quillbay_invoke.cpp tools/invoke_cli.cpp)
target_link_libraries(quillbay-invoke PRIVATE qb_all)
qb_precompile(quillbay-invoke library)

if(QUILLBAY_BUILD_SHELL)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  # The executable keeps its symbols to itself. An exported copy of library template code
  # (libstdc++'s shared_ptr release, for one) takes over the same code inside WebKit, and a
  # sanitized copy then checks WebKit's objects, built without type information, and aborts.
  # GTK's flags export everything (for GtkBuilder's signal lookup by name, which the shell does
  # not use); the linker also exports any symbol a shared library names, unless it came from one
  # of our static libraries.
  foreach(qb_pkg PkgConfig::GTK3 PkgConfig::WEBKIT)
    get_target_property(qb_link_options ${qb_pkg} INTERFACE_LINK_OPTIONS)
    if(qb_link_options)
      list(REMOVE_ITEM qb_link_options "-Wl,--export-dynamic")
      set_target_properties(${qb_pkg} PROPERTIES INTERFACE_LINK_OPTIONS "${qb_link_options}")
    endif()
  endforeach()
  find_package(ZLIB REQUIRED)
  qb_library(qb_shell shell qb_all PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::SODIUM CURL::libcurl ZLIB::ZLIB)
  target_link_options(qb_shell INTERFACE "LINKER:--exclude-libs,ALL")
  # The page (web/) is packed into the executable: gzip-compressed files and the CSP digests of
  # its scripts, generated at build time.
  add_executable(qb_pack_web_assets ${CMAKE_SOURCE_DIR}/tools/pack_web_assets.cpp)
  target_link_libraries(qb_pack_web_assets PRIVATE ZLIB::ZLIB OpenSSL::Crypto)
  file(GLOB_RECURSE qb_web_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
  set(qb_web_cpp ${CMAKE_BINARY_DIR}/generated/web_assets.cpp)
  add_custom_command(OUTPUT ${qb_web_cpp}
    COMMAND qb_pack_web_assets ${CMAKE_SOURCE_DIR}/web ${qb_web_cpp}
    DEPENDS qb_pack_web_assets ${qb_web_files}
    COMMENT "Packing web/ into the executable")
  target_sources(qb_shell PRIVATE ${qb_web_cpp})
  add_executable(quillbay ${QB_SRC}/shell/main.cpp)
  target_link_libraries(quillbay PRIVATE qb_shell qb_all)
  qb_precompile(quillbay library)
  target_compile_definitions(quillbay PRIVATE QUILLBAY_HAS_SHELL)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.quillbay.quillbay.desktop DESTINATION share/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/quillbay.png DESTINATION share/icons/hicolor/128x128/apps)
else()
  add_executable(quillbay ${QB_SRC}/shell/main.cpp)
  target_link_libraries(quillbay PRIVATE qb_all)
  qb_precompile(quillbay library)
endif()

# Tests: tests/<folder>/<name>_test.cpp is one executable linked with qb_<folder> (qb_all for the
# folders whose tests drive the whole back end), with the folder library of every header it includes
# and the test helpers (tests/support/) it includes. A test is built only after the programs it runs
# (the application, the harness, the archive tool), found by the names of their paths in its text.
enable_testing()
find_package(GTest REQUIRED)

# The include paths and program paths every test and test helper compiles with.
add_library(qb_test_paths INTERFACE)
target_include_directories(qb_test_paths INTERFACE ${CMAKE_SOURCE_DIR}/tests ${QB_SRC})
target_compile_definitions(qb_test_paths INTERFACE
  QB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QB_INVOKE_PATH="$<TARGET_FILE:quillbay-invoke>"
  QB_APP_PATH="$<TARGET_FILE:quillbay>"
  QB_RUNTIME_ARCHIVE_TOOL_PATH="$<TARGET_FILE:quillbay-runtime-archive>")
set(qb_program_of_QB_INVOKE_PATH quillbay-invoke)
set(qb_program_of_QB_APP_PATH quillbay)
set(qb_program_of_QB_RUNTIME_ARCHIVE_TOOL_PATH quillbay-runtime-archive)

# Reads source and the test headers it includes (tests/..., followed through), and sets
# <prefix>_libraries to the folder libraries and test helpers their includes name, and
# <prefix>_programs to the programs their text runs.
function(qb_scan_test_source source prefix)
  set(queue ${source})
  set(seen "")
  set(libraries "")
  set(programs "")
  while(queue)
    list(POP_FRONT queue file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    # What a test links follows from its includes, so an edited include list must re-run the
    # scan: without this, a test that newly includes a helper fails to link until a reconfigure.
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    get_filename_component(file_dir ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"|QB_[A-Z_]+_PATH")
    foreach(line IN LISTS lines)
      if(line MATCHES "QB_(INVOKE|APP|RUNTIME_ARCHIVE_TOOL)_PATH")
        list(APPEND programs ${qb_program_of_QB_${CMAKE_MATCH_1}_PATH})
      endif()
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      set(included ${CMAKE_MATCH_1})
      if(EXISTS ${CMAKE_SOURCE_DIR}/tests/${included})
        list(APPEND queue ${CMAKE_SOURCE_DIR}/tests/${included})
        if(included MATCHES "^support/([a-z_]+)\\.h$")
          list(APPEND libraries qb_test_support_${CMAKE_MATCH_1})
        endif()
      elseif(EXISTS ${file_dir}/${included})
        list(APPEND queue ${file_dir}/${included})
      elseif(included MATCHES "^([a-z_]+)/([a-z_]+)/")
        list(APPEND libraries qb_${CMAKE_MATCH_1}_${CMAKE_MATCH_2} qb_${CMAKE_MATCH_1})
      elseif(included MATCHES "^([a-z_]+)/")
        list(APPEND libraries qb_${CMAKE_MATCH_1})
      endif()
    endforeach()
  endwhile()
  # Only names that are libraries: db/nodes/ is part of qb_db, tools/ or benchmark/ are none.
  set(existing "")
  foreach(library IN LISTS libraries)
    if(TARGET ${library} AND NOT library IN_LIST existing)
      get_target_property(type ${library} TYPE)
      if(type MATCHES "LIBRARY$")
        list(APPEND existing ${library})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES programs)
  set(${prefix}_libraries ${existing} PARENT_SCOPE)
  set(${prefix}_programs ${programs} PARENT_SCOPE)
endfunction()

# Test helpers: each tests/support/<name>.cpp is a small library qb_test_support_<name> with what it
# uses, so a test builds and links only the helpers it includes.
file(GLOB qb_support_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
# Linked into every test executable as an object: each test process gets a home folder of its own.
list(REMOVE_ITEM qb_support_sources ${CMAKE_SOURCE_DIR}/tests/support/test_home.cpp)
add_library(qb_test_home OBJECT ${CMAKE_SOURCE_DIR}/tests/support/test_home.cpp)
target_link_libraries(qb_test_home PRIVATE qb_test_paths qb_common GTest::gtest)
qb_code_flags(qb_test_home TEST)
qb_precompile(qb_test_home test)
# Every helper, for the benchmarks (and anything that wants them all).
add_library(qb_test_support INTERFACE)
foreach(support_file ${qb_support_sources})
  get_filename_component(support_name ${support_file} NAME_WE)
  add_library(qb_test_support_${support_name} STATIC ${support_file})
  target_link_libraries(qb_test_support INTERFACE qb_test_support_${support_name})
endforeach()
foreach(support_file ${qb_support_sources})
  get_filename_component(support_name ${support_file} NAME_WE)
  qb_scan_test_source(${support_file} support)
  list(REMOVE_ITEM support_libraries qb_test_support_${support_name})
  target_link_libraries(qb_test_support_${support_name} PUBLIC qb_test_paths qb_common ${support_libraries} GTest::gtest)
  qb_code_flags(qb_test_support_${support_name} TEST)
  qb_precompile(qb_test_support_${support_name} test)
  if(support_programs)
    add_dependencies(qb_test_support_${support_name} ${support_programs})
  endif()
endforeach()

# Every test folder's ordinary tests build into one executable, <folder>_tests, compiled in batches of
# its files (one unit each): the fixtures and headers a folder's tests share are parsed and generated
# once per batch, and one link serves the folder. Files of one executable must therefore not both
# define a helper under one name outside an anonymous namespace, and helpers in anonymous namespaces
# must not share a name within a batch (the compiler says so). The end-to-end and real-runtime tests
# keep an executable per file: they run whole or alone, with properties of their own.
file(GLOB_RECURSE qb_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
set(qb_test_folders "")
foreach(test_file ${qb_tests})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${test_file})
  get_filename_component(rel_dir ${rel} DIRECTORY)
  get_filename_component(test_name ${rel} NAME_WE)
  string(REPLACE "/" "_" dir_id "${rel_dir}")
  if(dir_id STREQUAL "e2e" OR test_name MATCHES "^real_archives")
    list(APPEND qb_tests_alone_${dir_id} ${test_file})
  else()
    list(APPEND qb_tests_of_${dir_id} ${test_file})
  endif()
  list(APPEND qb_test_folders ${dir_id})
endforeach()
list(REMOVE_DUPLICATES qb_test_folders)

# Links target with what its test files use: its folder's library (or the whole back end), the folder
# library of every header they include, the test helpers, and the programs they run.
function(qb_link_test target dir_id)
  set(libraries "")
  set(programs "")
  foreach(test_file ${ARGN})
    qb_scan_test_source(${test_file} test)
    list(APPEND libraries ${test_libraries})
    list(APPEND programs ${test_programs})
  endforeach()
  list(REMOVE_DUPLICATES libraries)
  list(REMOVE_DUPLICATES programs)
  qb_code_flags(${target} TEST)
  qb_precompile(${target} test)
  if(TARGET qb_${dir_id} AND NOT dir_id MATCHES "^(ipc|compose|tools)$")
    target_link_libraries(${target} PRIVATE qb_${dir_id} ${libraries} qb_test_paths GTest::gtest_main GTest::gmock)
  else()
    target_link_libraries(${target} PRIVATE qb_all ${libraries} qb_test_paths GTest::gtest_main GTest::gmock)
  endif()
  if(dir_id STREQUAL "shell" AND TARGET qb_shell)
    target_link_libraries(${target} PRIVATE qb_shell)
  endif()
  if(dir_id STREQUAL "tools")
    target_link_libraries(${target} PRIVATE qb_bindings_writer)
  endif()
  if(programs)
    add_dependencies(${target} ${programs})
  endif()
endfunction()

foreach(dir_id ${qb_test_folders})
  if(qb_tests_of_${dir_id})
    set(target_name "${dir_id}_tests")
    # A folder whose tests need sanitizer options of their own sets them once, in
    # sanitizer_options.cpp, for its whole executable.
    set(qb_folder_options "")
    if(EXISTS ${CMAKE_SOURCE_DIR}/tests/${dir_id}/sanitizer_options.cpp)
      set(qb_folder_options ${CMAKE_SOURCE_DIR}/tests/${dir_id}/sanitizer_options.cpp)
    endif()
    add_executable(${target_name} ${qb_tests_of_${dir_id}} ${qb_folder_options} $<TARGET_OBJECTS:qb_test_home>)
    qb_link_test(${target_name} ${dir_id} ${qb_tests_of_${dir_id}})
    if(QUILLBAY_UNITY_BUILD)
      set_target_properties(${target_name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLBAY_TEST_BATCH_SIZE})
    endif()
    gtest_discover_tests(${target_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  # A folder's real-runtime tests share one executable (its files compiled in one batch), the
  # end-to-end test has its own.
  set(qb_alone_groups "")
  if(dir_id STREQUAL "e2e")
    foreach(test_file ${qb_tests_alone_${dir_id}})
      get_filename_component(test_name ${test_file} NAME_WE)
      set(qb_alone_files_${dir_id}_${test_name} ${test_file})
      list(APPEND qb_alone_groups ${dir_id}_${test_name})
    endforeach()
  elseif(qb_tests_alone_${dir_id})
    set(qb_alone_files_${dir_id}_real_archives_tests ${qb_tests_alone_${dir_id}})
    list(APPEND qb_alone_groups ${dir_id}_real_archives_tests)
  endif()
  foreach(target_name ${qb_alone_groups})
    add_executable(${target_name} ${qb_alone_files_${target_name}} $<TARGET_OBJECTS:qb_test_home>)
    qb_link_test(${target_name} ${dir_id} ${qb_alone_files_${target_name}})
    if(QUILLBAY_UNITY_BUILD)
      set_target_properties(${target_name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUILLBAY_TEST_BATCH_SIZE})
    endif()
    # Both kinds use the real runtime archives, packed once per run by the fixture below (cached
    # outside the checkout), and find the real installs through the embedded manifest
    # (tests/scripts/script_harness.h).
    add_dependencies(${target_name} quillbay-runtime-archive)
    target_link_libraries(${target_name} PRIVATE qb_runtime_env)
    if(dir_id STREQUAL "e2e")
      # End-to-end runs with the real runtimes: one process per file, so its tests share the
      # installed runtimes (one data folder); they start real agents and model servers, and run alone.
      add_test(NAME ${target_name} COMMAND ${target_name})
      set_tests_properties(${target_name} PROPERTIES LABELS e2e TIMEOUT 1800 FIXTURES_REQUIRED runtime_archives RUN_SERIAL TRUE)
    else()
      set(qb_alone "")
      if(dir_id MATCHES "^(scripts|login|runtime_model_catalog)$")
        # The adapter scripts answer their probes within the deadlines their callers keep (12 s for
        # an account check, 45 s for a model listing) on the real runtimes: they run alone, not
        # beside the rest of a loaded suite.
        set(qb_alone RUN_SERIAL TRUE)
      endif()
      gtest_discover_tests(${target_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 1500 LABELS real_archives
                           FIXTURES_REQUIRED runtime_archives ${qb_alone})
    endif()
  endforeach()
endforeach()
# The suites pass whatever the caller's environment holds: the merge finalisation suite (which
# reads commit authors) runs once more with a foreign git identity set.
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/git/merge_finalize_test.cpp qb_finalize_suites REGEX "^TEST(_F)?\\([A-Za-z]+,")
list(TRANSFORM qb_finalize_suites REPLACE "^TEST(_F)?\\(([A-Za-z]+),.*" "\\2.*")
list(REMOVE_DUPLICATES qb_finalize_suites)
list(JOIN qb_finalize_suites ":" qb_finalize_filter)
add_test(NAME git_merge_finalize_under_a_foreign_git_identity COMMAND git_tests --gtest_filter=${qb_finalize_filter})
set_tests_properties(git_merge_finalize_under_a_foreign_git_identity PROPERTIES TIMEOUT 300 ENVIRONMENT
  "GIT_AUTHOR_NAME=Someone Else;GIT_AUTHOR_EMAIL=someone@example.org;GIT_COMMITTER_NAME=Someone Else;GIT_COMMITTER_EMAIL=someone@example.org")
# Packs (or reuses) the real runtime archives once before the tests that use them. An unreachable
# npm registry is not a failure here: those tests then skip with the reason.
add_test(NAME runtime_archives_pack
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/runtime_env/pack_real_archives.sh $<TARGET_FILE_DIR:quillbay-runtime-archive>)
set_tests_properties(runtime_archives_pack PROPERTIES FIXTURES_SETUP runtime_archives LABELS real_archives TIMEOUT 1500)

# The checked-in bindings equal the generated ones, and they compile as strict TypeScript (when the
# compiler is installed; tools/setup-deps.sh installs it).
add_test(NAME bindings_match_checked_in_copy COMMAND qb_generate_bindings --check ${CMAKE_SOURCE_DIR}/web/bindings.ts)
find_program(QB_TSC tsc)
if(QB_TSC)
  add_test(NAME bindings_typecheck
           COMMAND ${QB_TSC} --noEmit --strict --target es2020 --lib es2020,dom ${CMAKE_SOURCE_DIR}/web/bindings.ts)
endif()

# Benchmarks: bench/<name>_bench.cpp is one executable linked with the whole back end. A sanitized
# build compiles them only when asked (target qb_benchmarks), to show they still build; figures come
# from an optimised build.
if(QUILLBAY_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  file(GLOB qb_benches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*_bench.cpp)
  add_custom_target(qb_benchmarks)
  set(qb_bench_exclude "")
  if(QUILLBAY_SANITIZE)
    set(qb_bench_exclude EXCLUDE_FROM_ALL)
  endif()
  foreach(bench_file ${qb_benches})
    get_filename_component(bench_name ${bench_file} NAME_WE)
    add_executable(${bench_name} ${qb_bench_exclude} ${bench_file})
    target_link_libraries(${bench_name} PRIVATE qb_all qb_test_support benchmark::benchmark)
    qb_code_flags(${bench_name} BENCH)
    qb_precompile(${bench_name} bench)
    add_dependencies(qb_benchmarks ${bench_name})
    if(bench_name MATCHES "^shell_" AND TARGET qb_shell)
      target_link_libraries(${bench_name} PRIVATE qb_shell)
      add_dependencies(${bench_name} quillbay)
    endif()
  endforeach()
endif()

install(TARGETS quillbay quillbay-invoke RUNTIME DESTINATION bin)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/scripts/ DESTINATION share/quillbay/scripts USE_SOURCE_PERMISSIONS)

# Tests that take minutes carry the label "slow" (and skip unless QUILLBAY_SLOW_TESTS is set). The
# label is set on the tests that gtest_discover_tests found, once their lists have been read.
# Tests whose runs move hundreds of megabytes, or finalise tens, wait for them longer than the others
# (kHeavyRunEndsWithin in tests/agents/run_start_fixture.h) and get a time-out to match.
set(qb_slow_tests_file ${CMAKE_BINARY_DIR}/slow_tests.cmake)
file(WRITE ${qb_slow_tests_file}
  "if(EXISTS \"${CMAKE_BINARY_DIR}/graph_tests[1]_tests.cmake\")\n"
  "  set_tests_properties(CommitWalkCap.ExactlyFiveThousandAddedSucceedsAndOneMoreFails PROPERTIES LABELS slow TIMEOUT 1800)\n"
  "endif()\n"
  "if(EXISTS \"${CMAKE_BINARY_DIR}/agents_tests[1]_tests.cmake\")\n"
  "  set_tests_properties(AgentReaders.HalfAGigabyteWithoutLineFeedKeepsHeadAndTailInBoundedMemory\n"
  "    StreamedTextMemory.AFinalisedRunKeepsNoneOfItsStreamedText PROPERTIES TIMEOUT 1800)\n"
  "endif()\n"
  # Tests that start hundreds of git, adapter or harness processes take a minute or two on an idle
  # machine and several times that on two busy cores: a busy machine makes them slower, never fails
  # them.
  "if(EXISTS \"${CMAKE_BINARY_DIR}/git_tests[1]_tests.cmake\")\n"
  "  set_tests_properties(MergeApplyIdOrders.ConflictsAreListedWhereTheWorktreeHasThemInEitherOrder\n"
  "    MergeApplyIdOrders.TheCommitsOfTheStartAreMergedAndNoScratchCommitStays\n"
  "    MergeApplyIdOrders.AFileOneSourceChangesIsLaidOutAsGitsOwnMergeOfIt\n"
  "    MergeApplyIdOrders.AFileOneSourceChangesMergesLineByLineAsGitDoes\n"
  "    MergeApplyIdOrders.AFileSeveralSourcesChangeShowsEachSideOnceInAnyOrder\n"
  "    MergeApplySeveralSources.AConflictingSourceIsMergedWhereverItStands\n"
  "    MergeApplySeveralSources.SourcesConflictingOnlyWithEachOther\n"
  "    MergeApplySeveralSources.RenamesAreFollowedInEveryOrder PROPERTIES TIMEOUT 1500)\n"
  "endif()\n"
  "if(EXISTS \"${CMAKE_BINARY_DIR}/codex_adapter_tests[1]_tests.cmake\")\n"
  "  set_tests_properties(TurnSteering.AFailedSteerNeverReachesTheAppServerAndTheNextGoesOnceItReads\n"
  "    TurnImages.AnImageAtTheAttachmentBoundReachesTheAppServerWhole\n"
  "    TurnImages.AnImageThatChangesBetweenItsCheckAndItsReadIsLeftOutAndReported PROPERTIES TIMEOUT 1500)\n"
  "endif()\n"
  "if(EXISTS \"${CMAKE_BINARY_DIR}/tools_tests[1]_tests.cmake\")\n"
  "  set_tests_properties(SignalMoments.ARequestAtARandomMomentOfARestartLeavesNoCallUnanswered PROPERTIES TIMEOUT 1500)\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${qb_slow_tests_file})
