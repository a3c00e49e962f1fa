# Time from the start of a connection race to its winner, against one plain probe of the
# winning connection; both against the loopback stand-in.
vorlind_benchmark(connection_race_bench SOURCES connection_race_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/standin.cpp
  LIBS engine_plex)
target_compile_definitions(connection_race_bench PRIVATE VORLIND_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
