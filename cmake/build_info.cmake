# cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P build_info.cmake: writes the header
# that tells the program its version (the project's) and the commit it was built from. It
# runs at every build; the header is rewritten only when its text changes, so only what
# includes it is compiled again after a new commit.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE _commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _status
  ERROR_QUIET)
if(NOT _status EQUAL 0 OR _commit STREQUAL "")
  set(_commit "unknown")
endif()
set(_text "// Written by cmake/build_info.cmake at build time.\n#pragma once\n#define VORLIND_VERSION \"${VERSION}\"\n#define VORLIND_COMMIT \"${_commit}\"\n")
set(_old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE "${OUTPUT}" "${_text}")
endif()
