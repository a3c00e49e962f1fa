# FFmpeg's libraries as deps::avformat, deps::avcodec, deps::avutil and deps::swresample.
# The slim static build scripts/slim-ffmpeg.sh makes (only the codecs the engine decodes)
# when its prefix holds one, else Debian's shared libraries through pkg-config.
set(_vorlind_ffmpeg_default "$ENV{VORLIND_FFMPEG_PREFIX}")
if(_vorlind_ffmpeg_default STREQUAL "")
  if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_vorlind_ffmpeg_default "$ENV{XDG_CACHE_HOME}/vorlind/ffmpeg")
  else()
    set(_vorlind_ffmpeg_default "$ENV{HOME}/.cache/vorlind/ffmpeg")
  endif()
endif()
set(VORLIND_FFMPEG_PREFIX "${_vorlind_ffmpeg_default}" CACHE PATH
    "Prefix of the slim FFmpeg build (scripts/slim-ffmpeg.sh); empty for the system's FFmpeg")

set(_vorlind_ffmpeg_libs avutil swresample avcodec avformat)
set(_vorlind_ffmpeg_slim ON)
if(VORLIND_FFMPEG_PREFIX STREQUAL "" OR NOT EXISTS "${VORLIND_FFMPEG_PREFIX}/vorlind-build.txt")
  set(_vorlind_ffmpeg_slim OFF)
endif()
foreach(_lib IN LISTS _vorlind_ffmpeg_libs)
  if(NOT EXISTS "${VORLIND_FFMPEG_PREFIX}/lib/lib${_lib}.a")
    set(_vorlind_ffmpeg_slim OFF)
  endif()
endforeach()

if(_vorlind_ffmpeg_slim)
  # "ffmpeg VERSION; OPTIONS"
  file(READ "${VORLIND_FFMPEG_PREFIX}/vorlind-build.txt" _vorlind_ffmpeg_build)
  string(REGEX MATCH "^[^;]*" _vorlind_ffmpeg_version "${_vorlind_ffmpeg_build}")
  message(STATUS "FFmpeg: the slim static build in ${VORLIND_FFMPEG_PREFIX} (${_vorlind_ffmpeg_version})")
  set(VORLIND_FFMPEG_SLIM ON CACHE INTERNAL "The programs link the slim static FFmpeg")
  # What each archive needs after it, as its pkg-config file names (a static build lists
  # the system libraries under Libs): the order of the chain is the link order.
  set(_vorlind_ffmpeg_avutil_needs Threads::Threads m atomic)
  set(_vorlind_ffmpeg_swresample_needs deps::avutil m)
  set(_vorlind_ffmpeg_avcodec_needs deps::swresample deps::avutil Threads::Threads m)
  set(_vorlind_ffmpeg_avformat_needs deps::avcodec deps::avutil deps::zlib m)
  foreach(_lib IN LISTS _vorlind_ffmpeg_libs)
    add_library(deps::${_lib} STATIC IMPORTED GLOBAL)
    set_target_properties(deps::${_lib} PROPERTIES
      IMPORTED_LOCATION "${VORLIND_FFMPEG_PREFIX}/lib/lib${_lib}.a"
      INTERFACE_INCLUDE_DIRECTORIES "${VORLIND_FFMPEG_PREFIX}/include"
      INTERFACE_LINK_LIBRARIES "${_vorlind_ffmpeg_${_lib}_needs}")
  endforeach()
else()
  message(STATUS "FFmpeg: the system's shared libraries (no slim build in "
                 "'${VORLIND_FFMPEG_PREFIX}'; scripts/install-deps.sh makes one)")
  set(VORLIND_FFMPEG_SLIM OFF CACHE INTERNAL "The programs link the slim static FFmpeg")
  vorlind_pkg(avformat libavformat)
  vorlind_pkg(avcodec libavcodec)
  vorlind_pkg(avutil libavutil)
  vorlind_pkg(swresample libswresample)
endif()
