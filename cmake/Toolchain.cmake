# Compiler flags per build mode, and ccache when the machine has it.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # The test binaries share a precompiled header; ccache caches such units only when
  # told to tolerate it.
  set(_ccache ${CMAKE_COMMAND} -E env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
endif()

# Sanitizer reports need file and line only; full debug information roughly doubles the
# time the template-heavy test units take to compile.
option(VORLIND_FULL_DEBUG_INFO "Full debug information in the sanitizer builds (for gdb)" OFF)
if(VORLIND_FULL_DEBUG_INFO)
  set(_debug_info -g)
else()
  set(_debug_info -g1)
endif()

add_compile_options(-Wall -Wextra -Wshadow)

# The sanitizer builds compile each library as a few merged units (vorlind_unity).
if(VORLIND_MODE MATCHES "^(asan|tsan|fuzz)$")
  set(_unity_default ON)
else()
  set(_unity_default OFF)
endif()
option(VORLIND_UNITY "Merge each library's sources into a few units" ${_unity_default})
set(VORLIND_UNITY_BATCH 8 CACHE STRING "Sources per merged unit")

# The fuzz targets are built where clang is (asan and fuzz modes); only they link libFuzzer
# itself, and the libraries they name carry its coverage hooks (vorlind_fuzzed_library).
set(VORLIND_FUZZERS OFF)
if(VORLIND_MODE STREQUAL "asan" OR VORLIND_MODE STREQUAL "fuzz")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(VORLIND_FUZZERS ON)
  elseif(VORLIND_MODE STREQUAL "fuzz")
    message(FATAL_ERROR "fuzz mode needs clang (CC=clang CXX=clang++)")
  else()
    message(WARNING "asan mode with ${CMAKE_CXX_COMPILER_ID}: the fuzz targets need clang and are left out")
  endif()
endif()

# lld links the sanitizer builds' hundred-odd test binaries several times faster than the
# default linker.
if(VORLIND_MODE MATCHES "^(asan|tsan|fuzz)$")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VORLIND_HAVE_LLD)
  if(VORLIND_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(VORLIND_MODE STREQUAL "asan")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_san} -O1 ${_debug_info})
  add_link_options(${_san})
elseif(VORLIND_MODE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -O1 ${_debug_info})
  add_link_options(-fsanitize=thread)
elseif(VORLIND_MODE STREQUAL "fuzz")
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer)
  add_compile_options(${_san} -O1 ${_debug_info})
  add_link_options(${_san})
elseif(VORLIND_MODE STREQUAL "release")
  if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo)
  endif()
  # The hardening Debian builds its packages with (dpkg-buildflags): checked string and
  # memory calls, guarded stacks, and the relocations resolved and made read-only at load.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
else()
  message(FATAL_ERROR "unknown VORLIND_MODE ${VORLIND_MODE}")
endif()
