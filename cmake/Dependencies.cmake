# Debian packages, found through pkg-config and each wrapped as an imported target deps::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(vorlind_pkg name module)
  if(NOT TARGET deps::${name})
    pkg_check_modules(VORLIND_PKG_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    add_library(deps::${name} ALIAS PkgConfig::VORLIND_PKG_${name})
  endif()
endfunction()

vorlind_pkg(uv libuv)
vorlind_pkg(curl libcurl)
vorlind_pkg(ssl openssl)
vorlind_pkg(zlib zlib)
include(FFmpeg)
vorlind_pkg(samplerate samplerate)
vorlind_pkg(ebur128 libebur128)
vorlind_pkg(soxr soxr)
vorlind_pkg(alsa alsa)
vorlind_pkg(egl egl)
vorlind_pkg(opengl opengl)
vorlind_pkg(fontconfig fontconfig)

find_package(nlohmann_json 3 REQUIRED)

# libhttp-parser and libwslay ship no pkg-config file on Debian 12.
find_library(VORLIND_HTTP_PARSER_LIB http_parser REQUIRED)
add_library(deps::http_parser UNKNOWN IMPORTED GLOBAL)
set_target_properties(deps::http_parser PROPERTIES IMPORTED_LOCATION ${VORLIND_HTTP_PARSER_LIB})
find_library(VORLIND_WSLAY_LIB wslay REQUIRED)
add_library(deps::wslay UNKNOWN IMPORTED GLOBAL)
set_target_properties(deps::wslay PROPERTIES IMPORTED_LOCATION ${VORLIND_WSLAY_LIB})

# stb is header-only, in /usr/include/stb.
add_library(deps::stb INTERFACE IMPORTED GLOBAL)
set_target_properties(deps::stb PROPERTIES INTERFACE_INCLUDE_DIRECTORIES /usr/include/stb)

if(VORLIND_MODE STREQUAL "asan" OR VORLIND_MODE STREQUAL "tsan")
  # Built from source so that the test framework carries the same sanitizer as the code under test.
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
if(VORLIND_MODE STREQUAL "asan" OR VORLIND_BENCH)
  find_package(benchmark REQUIRED)
endif()
