# The flat interface over an engine playing an album from the Plex stand-in on the virtual
# device: one 100 ms poll pass of the getters the app calls, and play_pause to its state
# report on the pumped main queue.
vorlind_benchmark(engine_flat_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flat_bench.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/standin.cpp
  LIBS engine_flat platform_linux engine_foundation)
