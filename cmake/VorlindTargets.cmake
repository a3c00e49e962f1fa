# Helpers that every folder's CMakeLists.txt uses, so that modes, sanitizers and test
# environment are decided in one place.
include(CMakeParseArguments)

# vorlind_library(<name> SOURCES ... [PUBLIC ...] [PRIVATE ...] [PCH <header>...])
# A static library whose headers are included from the repository root
# ("engine/foundation/event_loop.h").
function(vorlind_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE;PCH" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  set(_exclude)
  if(NOT VORLIND_MODE STREQUAL "release" AND NOT VORLIND_MODE STREQUAL "asan")
    # Only what a test or fuzz target of this mode needs gets built.
    set(_exclude EXCLUDE_FROM_ALL)
  endif()
  add_library(${name} STATIC ${_exclude} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  set_property(TARGET ${name} PROPERTY VORLIND_LIBRARY TRUE)
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(VORLIND_UNITY AND _folder MATCHES "^(engine|platform|visualizer|app)(/|$)")
    vorlind_unity(${name})
  endif()
endfunction()

# Merges a library's sources into a few units (the sanitizer builds): the headers, and the
# JSON and standard templates they instantiate, are then compiled once per batch instead of
# once per file. File-local names must differ between the files of a library; the log tag
# every file calls kTag (kVizTag in the visualizer) is renamed per file here.
function(vorlind_unity target)
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${VORLIND_UNITY_BATCH}
    UNITY_BUILD_UNIQUE_ID VORLIND_UNIT_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE [=[
#ifndef VORLIND_UNIT_NAME
#define VORLIND_UNIT_NAME2(a, b) a##b
#define VORLIND_UNIT_NAME(a, b) VORLIND_UNIT_NAME2(a, b)
#endif
#define kTag VORLIND_UNIT_NAME(kTag_, VORLIND_UNIT_ID)]=]
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kTag")
  get_target_property(_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR} ${_dir})
  if(_folder MATCHES "^visualizer/")
    get_target_property(_before ${target} UNITY_BUILD_CODE_BEFORE_INCLUDE)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD_CODE_BEFORE_INCLUDE "${_before}\n#define kVizTag VORLIND_UNIT_NAME(kVizTag_, VORLIND_UNIT_ID)"
      UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kTag\n#undef kVizTag")
  endif()
  get_target_property(_sources ${target} SOURCES)
  foreach(_source IN LISTS _sources)
    get_filename_component(_absolute ${_source} ABSOLUTE BASE_DIR ${_dir})
    file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_absolute})
    if(_relative IN_LIST VORLIND_UNITY_ALONE)
      set_source_files_properties(${_source} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Files whose file-local helpers share a name with another file's of the same library, and
# the empty preset registry, which must stay an archive member of its own so that a binary
# with a generated registry leaves it out; they are compiled on their own.
set(VORLIND_UNITY_ALONE
  visualizer/presets/aot_registry_empty.cpp
  engine/companion/gdm_rules.cpp
  engine/companion/plex_companion_prefs.cpp
  engine/plex/plex_media_browser_async.cpp
  visualizer/engine/engine_warp.cpp
  visualizer/expr/scanner.cpp
)

set(VORLIND_STANDIN ${CMAKE_SOURCE_DIR}/tests/standin/standin.py)
# The sanitizer runtime's __tls_get_addr hook (clang 14 to 16) takes a dynamic TLS block that
# lands 16 bytes into a page for one with an old glibc's header, and records a range read
# from before it: the leak check at exit then scans that range and its tracer dies ("Tracer
# caught signal 11"), in a process that dlopens libraries with thread-locals (Mesa's GL
# driver, GTK's modules), now and then. The hook is off; static TLS is still scanned.
set(VORLIND_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp"
  "VORLIND_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "VORLIND_STANDIN=${VORLIND_STANDIN}"
  "VORLIND_PYTHON=/usr/bin/python3"
  # Where a test binary that hangs leaves its threads' stacks (cmake/test_main.cpp).
  "VORLIND_HANG_DIR=${CMAKE_BINARY_DIR}/Testing/hangs"
  # The GL driver's shader cache is where a preset's draws compiled off the render thread
  # are found again by the render context's own draws; a machine whose home has none (or a
  # runner whose home is not writable) would compile them all on the render thread. The
  # tests get one of their own, cold on a fresh build as a new user's is.
  "MESA_SHADER_CACHE_DIR=${CMAKE_BINARY_DIR}/mesa-shader-cache"
)
# The desktop program's runs under the sanitizer: strict string checks measure the whole
# string on every strspn and the like, and GTK's style parser calls them along its theme's
# text, which made the program's start-up quadratic (seconds of its main thread under load).
set(VORLIND_DESKTOP_PROGRAM_ENV_MODIFICATION "ASAN_OPTIONS=string_append::strict_string_checks=0")

# Support sources that several test or benchmark binaries list (fixtures, loopback helpers,
# the stand-in's client, the benchmarks' logger set-up) are compiled once, into an object
# library per file, and linked into every binary that lists them, instead of once per
# binary. The first binary to list a file gives the libraries it is compiled against.
# vorlind_split_shared(<own-var> <shared-var> <test|bench> "<libs>" <sources>...)
# The visualizer tests' helpers are compiled with their binaries' own definitions (shader
# tool paths), so they stay with them.
set(VORLIND_SHARED_SOURCE_FOLDERS "^(tests/engine|tests/support|bench/support)/")
set(VORLIND_SHARED_SOURCE_REGEX "(_support|_util|_fixtures|/standin|/temp_dir|/warning_logger)\\.cpp$")
function(vorlind_split_shared own_var shared_var kind libs)
  set(_own)
  set(_shared)
  foreach(_source IN LISTS ARGN)
    get_filename_component(_absolute ${_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_absolute})
    if(NOT _absolute MATCHES "${VORLIND_SHARED_SOURCE_REGEX}"
       OR NOT _relative MATCHES "${VORLIND_SHARED_SOURCE_FOLDERS}")
      list(APPEND _own ${_source})
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "vorlind_${kind}_${_relative}" _lib)
    if(NOT TARGET ${_lib})
      add_library(${_lib} OBJECT EXCLUDE_FROM_ALL ${_absolute})
      # Compiled as the executables' own units are (-fPIE), which the shared precompiled
      # header also requires.
      set_target_properties(${_lib} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${_lib} PRIVATE -fPIE)
      target_include_directories(${_lib} PUBLIC ${CMAKE_SOURCE_DIR})
      if(kind STREQUAL "test")
        target_link_libraries(${_lib} PUBLIC ${libs} vorlind_test_support GTest::gmock)
        vorlind_test_code(${_lib})
        target_precompile_headers(${_lib} REUSE_FROM vorlind_test_pch)
      else()
        target_link_libraries(${_lib} PUBLIC ${libs} engine_foundation nlohmann_json::nlohmann_json)
        if(NOT VORLIND_MODE STREQUAL "release")
          vorlind_test_code(${_lib})
        endif()
      endif()
    endif()
    list(APPEND _shared ${_lib})
  endforeach()
  set(${own_var} ${_own} PARENT_SCOPE)
  set(${shared_var} ${_shared} PARENT_SCOPE)
endfunction()

# vorlind_test(<name> SOURCES ... [LIBS ...] [TSAN] [ALONE] [TIMEOUT <s>] [LABELS ...])
# GoogleTest sources run as one CTest test <name>. TSAN also builds and runs it in the
# ThreadSanitizer configuration; give it to tests of threaded components.
# The tests of one folder share one executable (<folder>_tests, see vorlind_test_binary):
# ~200 static links of the same libraries cost more than the tests' own code. <name> is the
# object library of the test's own sources, so that a part may still give it definitions,
# libraries and dependencies; the CTest entry runs the shared executable on those sources'
# tests alone (cmake/test_main.cpp). Where a part needs the command itself (to run it
# through a wrapper) it reads ${<name>_COMMAND}.
# In the ThreadSanitizer configuration any other test is still defined, target and test (so
# that a part may go on to set their properties), but neither built nor run (disabled).
function(vorlind_test name)
  cmake_parse_arguments(ARG "TSAN;ALONE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VORLIND_MODE STREQUAL "asan" AND NOT VORLIND_MODE STREQUAL "tsan")
    return()
  endif()
  vorlind_split_shared(_own _shared test "${ARG_LIBS}" ${ARG_SOURCES})
  set(_built ON)
  if(VORLIND_MODE STREQUAL "tsan" AND NOT ARG_TSAN)
    set(_built OFF)
  endif()
  if(ARG_ALONE)
    # A test that replaces a library's definitions (a generated table) keeps an executable
    # of its own, so that its folder's other tests still see the library's.
    if(_built)
      add_executable(${name} ${_own})
    else()
      add_executable(${name} EXCLUDE_FROM_ALL ${_own})
    endif()
    target_link_libraries(${name} PRIVATE ${_shared} ${ARG_LIBS} vorlind_test_support GTest::gmock_main)
    vorlind_test_code(${name})
    target_precompile_headers(${name} REUSE_FROM vorlind_test_pch)
    set(${name}_COMMAND $<TARGET_FILE:${name}> PARENT_SCOPE)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT _built)
      set_tests_properties(${name} PROPERTIES DISABLED TRUE)
      return()
    endif()
    vorlind_test_properties(${name} "${ARG_TIMEOUT}" "${ARG_LABELS}")
    return()
  endif()
  # A helper source that two tests of the folder list is compiled once, by the first.
  get_property(_seen DIRECTORY PROPERTY VORLIND_TEST_COMPILED)
  set(_compile)
  set(_files)
  foreach(_source IN LISTS _own)
    get_filename_component(_absolute ${_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(_absolute MATCHES "\\.(c|cc|cpp)$")
      file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_absolute})
      list(APPEND _files ${_relative})
      if(_built AND _absolute IN_LIST _seen)
        continue()
      endif()
      if(_built)
        set_property(DIRECTORY APPEND PROPERTY VORLIND_TEST_COMPILED ${_absolute})
      endif()
    endif()
    list(APPEND _compile ${_absolute})
  endforeach()
  vorlind_test_binary_name(_binary)
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${_compile})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} vorlind_test_support GTest::gmock)
  vorlind_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM vorlind_test_pch)
  vorlind_test_unit_state(${name} _base)
  set_target_properties(${name} PROPERTIES VORLIND_UNIT_BASE "${_base}")
  list(JOIN _files "," _list)
  # A folder whose tests are all disabled here has no executable to name.
  if(_built)
    set(_command $<TARGET_FILE:${_binary}> --vorlind_sources=${_list})
  else()
    set(_command ${CMAKE_CURRENT_BINARY_DIR}/${_binary} --vorlind_sources=${_list})
  endif()
  set(${name}_COMMAND ${_command} PARENT_SCOPE)
  add_test(NAME ${name} COMMAND ${_command})
  if(NOT _built)
    set_tests_properties(${name} PROPERTIES DISABLED TRUE)
    return()
  endif()
  get_property(_registered DIRECTORY PROPERTY VORLIND_TEST_UNITS SET)
  if(NOT _registered)
    cmake_language(DEFER CALL vorlind_test_binary)
  endif()
  set_property(DIRECTORY APPEND PROPERTY VORLIND_TEST_UNITS ${name})
  set_property(DIRECTORY APPEND PROPERTY VORLIND_TEST_SHARED ${_shared})
  vorlind_test_properties(${name} "${ARG_TIMEOUT}" "${ARG_LABELS}")
endfunction()

# What every enabled test entry carries: its time-out (300 s unless given, and told to the
# binary, which reports a hang shortly before it), the tests' environment and its labels.
function(vorlind_test_properties name timeout labels)
  if(NOT timeout)
    set(timeout 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${timeout}
    ENVIRONMENT "${VORLIND_TEST_ENV};VORLIND_TEST_TIMEOUT=${timeout}"
    LABELS "${labels}")
endfunction()

# The executable of the current test folder's tests: tests/engine/audio -> engine_audio_tests.
function(vorlind_test_binary_name var)
  file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${_relative}_tests" _name)
  set(${var} ${_name} PARENT_SCOPE)
endfunction()

# The test sources of a folder are compiled as a few merged units: most test files of a
# folder include the same fixtures and engine headers and instantiate the same GoogleTest,
# JSON and standard templates, which merged units parse and compile once per batch instead
# of once per file (about half the compile time). Test files of one folder therefore keep
# their file-local names distinct. A test whose part gave its object library definitions,
# options or dependencies of its own keeps that library.
option(VORLIND_TEST_UNITY "Merge each test folder's sources into a few units" ON)
set(VORLIND_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per merged unit")

# True when the test object library <unit> is as vorlind_test made it (vorlind_test notes
# what it set in VORLIND_UNIT_BASE).
set(VORLIND_UNIT_PROPERTIES COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES
  MANUALLY_ADDED_DEPENDENCIES)
function(vorlind_test_unit_state unit var)
  set(_state)
  foreach(_property IN LISTS VORLIND_UNIT_PROPERTIES)
    get_target_property(_value ${unit} ${_property})
    list(APPEND _state "${_property}=${_value}")
  endforeach()
  set(${var} "${_state}" PARENT_SCOPE)
endfunction()
function(vorlind_test_unit_is_plain unit var)
  vorlind_test_unit_state(${unit} _now)
  get_target_property(_base ${unit} VORLIND_UNIT_BASE)
  if("${_now}" STREQUAL "${_base}")
    set(${var} TRUE PARENT_SCOPE)
  else()
    set(${var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Runs at the end of a test folder: links the folder's built tests into its executable.
function(vorlind_test_binary)
  vorlind_test_binary_name(_binary)
  get_property(_units DIRECTORY PROPERTY VORLIND_TEST_UNITS)
  get_property(_shared DIRECTORY PROPERTY VORLIND_TEST_SHARED)
  list(REMOVE_DUPLICATES _shared)
  set(_linked)
  set(_merged_sources)
  set(_merged_libs)
  foreach(_unit IN LISTS _units)
    set(_plain FALSE)
    if(VORLIND_TEST_UNITY)
      vorlind_test_unit_is_plain(${_unit} _plain)
    endif()
    if(_plain)
      get_target_property(_sources ${_unit} SOURCES)
      get_target_property(_libs ${_unit} LINK_LIBRARIES)
      list(APPEND _merged_sources ${_sources})
      list(APPEND _merged_libs ${_libs})
    else()
      list(APPEND _linked ${_unit})
    endif()
  endforeach()
  if(_merged_sources)
    list(REMOVE_DUPLICATES _merged_libs)
    set(_merged ${_binary}_units)
    add_library(${_merged} OBJECT EXCLUDE_FROM_ALL ${_merged_sources})
    set_target_properties(${_merged} PROPERTIES
      POSITION_INDEPENDENT_CODE OFF
      UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${VORLIND_TEST_UNITY_BATCH})
    target_compile_options(${_merged} PRIVATE -fPIE)
    target_link_libraries(${_merged} PUBLIC ${_merged_libs})
    vorlind_test_code(${_merged})
    target_precompile_headers(${_merged} REUSE_FROM vorlind_test_pch)
    list(APPEND _linked ${_merged})
  endif()
  add_executable(${_binary} ${CMAKE_SOURCE_DIR}/cmake/test_main.cpp)
  target_link_libraries(${_binary} PRIVATE ${_linked} ${_shared} vorlind_test_support GTest::gmock)
  vorlind_test_code(${_binary})
  target_precompile_headers(${_binary} REUSE_FROM vorlind_test_pch)
endfunction()

# vorlind_benchmark(<name> SOURCES ... [LIBS ...]): a Google Benchmark binary; never run by the tests.
function(vorlind_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  # Every benchmark keeps the logger at warning level (bench/support/warning_logger.cpp).
  vorlind_split_shared(_own _shared bench "${ARG_LIBS}" ${ARG_SOURCES}
    ${CMAKE_SOURCE_DIR}/bench/support/warning_logger.cpp)
  add_executable(${name} ${_own})
  target_link_libraries(${name} PRIVATE ${_shared} ${ARG_LIBS} engine_foundation benchmark::benchmark_main)
  if(NOT VORLIND_MODE STREQUAL "release")
    # The sanitizer builds only check that benchmarks still compile.
    vorlind_test_code(${name})
  endif()
endfunction()

# Test and benchmark code of the sanitizer builds is compiled without optimisation: it is
# rarely hot (the libraries under test keep -O1), and it halves the compile time of units
# that instantiate GoogleTest and JSON templates. A wait whose result is dropped
# (tests/support/poll.h) does not compile.
set(VORLIND_TEST_CODE_OPTIONS -O0 -Werror=unused-result)
function(vorlind_test_code target)
  if(VORLIND_MODE STREQUAL "asan" OR VORLIND_MODE STREQUAL "tsan")
    target_compile_options(${target} PRIVATE ${VORLIND_TEST_CODE_OPTIONS})
  endif()
endfunction()

# The libraries a fuzz target names carry libFuzzer's coverage hooks (an interface library
# passes them on to the libraries it stands for), so that the fuzzer is guided by the code it
# exercises; the hooks cost about a fifth of a unit's compile time, which the other
# libraries are spared. Where they are missing the sanitizer runtime's empty defaults stand.
function(vorlind_fuzzed_library lib)
  if(NOT TARGET ${lib})
    return()
  endif()
  get_target_property(_type ${lib} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(_parts ${lib} INTERFACE_LINK_LIBRARIES)
    foreach(_part IN LISTS _parts)
      vorlind_fuzzed_library(${_part})
    endforeach()
    return()
  endif()
  get_property(_ours TARGET ${lib} PROPERTY VORLIND_LIBRARY)
  get_property(_done TARGET ${lib} PROPERTY VORLIND_FUZZED)
  if(NOT _ours OR _done)
    return()
  endif()
  set_property(TARGET ${lib} PROPERTY VORLIND_FUZZED TRUE)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
endfunction()

# vorlind_fuzzer(<name> SOURCES ... [LIBS ...] [SEEDS <folder>] [DICT <file>])
# A libFuzzer target, run for VORLIND_FUZZ_SECONDS as a test in fuzz mode.
# Built wherever VORLIND_FUZZERS is on (clang's asan and fuzz modes).
function(vorlind_fuzzer name)
  cmake_parse_arguments(ARG "" "SEEDS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT VORLIND_FUZZERS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  foreach(_lib IN LISTS ARG_LIBS)
    vorlind_fuzzed_library(${_lib})
  endforeach()
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(_corpus ${CMAKE_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${_corpus})
  # A finding's reproducer lands in one known folder rather than in the test's own.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/findings)
  set(_args -max_total_time=${VORLIND_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
    -artifact_prefix=${CMAKE_BINARY_DIR}/findings/${name}-)
  if(ARG_DICT)
    list(APPEND _args -dict=${ARG_DICT})
  endif()
  list(APPEND _args ${_corpus})
  if(ARG_SEEDS)
    list(APPEND _args ${ARG_SEEDS})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${_args})
  math(EXPR _timeout "${VORLIND_FUZZ_SECONDS} * 4 + 60")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${_timeout} LABELS fuzz
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# Adds <root>/<dir>/CMakeLists.txt for every subsystem folder that has one.
function(vorlind_add_mirrored root)
  foreach(dir IN LISTS VORLIND_SUBDIRS)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${root}/${dir}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${root}/${dir} ${CMAKE_BINARY_DIR}/${root}/${dir})
    endif()
  endforeach()
endfunction()

# Includes every *.cmake file of the current folder, in name order. Folders that several
# components share (a library's tests, its benchmarks) keep one such file per component.
macro(vorlind_include_parts)
  file(GLOB _vorlind_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _vorlind_parts)
  foreach(_part IN LISTS _vorlind_parts)
    include(${_part})
  endforeach()
endmacro()

# The sources of a library folder: every .cpp below it.
macro(vorlind_glob_sources var)
  file(GLOB_RECURSE ${var} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
endmacro()
