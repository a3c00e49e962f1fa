# Controllers' query strings and library URIs.
vorlind_fuzzer(companion_query_fuzzer
  SOURCES companion_query_fuzzer.cpp
  LIBS engine_companion
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds)
