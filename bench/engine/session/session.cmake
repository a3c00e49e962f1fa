# Load-to-first-audio of a server queue against the Plex stand-in on loopback, with the disk
# cache empty and with the tracks already cached.
vorlind_benchmark(session_load_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_load_bench.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/standin.cpp
  LIBS engine_session platform_linux engine_foundation)
