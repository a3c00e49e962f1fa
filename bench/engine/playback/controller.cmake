# The playback controller's loop: the cost of a reconcile that finds the mixer as it
# should be, and the latency from a command to its handler. The temp-folder helper is
# compiled in directly, since the test-support library exists only in the test modes.
vorlind_benchmark(playback_controller_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_controller_bench.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation)
