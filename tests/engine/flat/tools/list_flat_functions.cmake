# Writes OUTPUT: a C file that takes the address of every function the flat header
# declares, so that a declared function nobody defines fails the link.
# cmake -DHEADER=<brisken_flat.h> -DOUTPUT=<file.c> -P list_flat_functions.cmake
file(READ "${HEADER}" text)
# Comments mention entry points too; only declarations count.
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
string(REGEX REPLACE "//[^\n]*" "" text "${text}")
string(REGEX MATCHALL "brisken_[a-z0-9_]+[ \t\n]*\\(" calls "${text}")
set(entries "")
foreach(call IN LISTS calls)
  string(REGEX REPLACE "[ \t\n]*\\($" "" name "${call}")
  list(APPEND entries "${name}")
endforeach()
list(REMOVE_DUPLICATES entries)
list(LENGTH entries count)
if(count EQUAL 0)
  message(FATAL_ERROR "no functions found in ${HEADER}")
endif()
set(body "")
foreach(name IN LISTS entries)
  string(APPEND body "    (FlatFn)${name},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "/* Generated from brisken_flat.h; do not edit. */
#include \"engine/flat/brisken_flat.h\"

typedef void (*FlatFn)(void);

const FlatFn kEveryFlatFunction[] = {
${body}};
const int kEveryFlatFunctionCount = (int)(sizeof kEveryFlatFunction / sizeof kEveryFlatFunction[0]);
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
