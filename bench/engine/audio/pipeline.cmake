# The audio pipeline end to end: open-to-first-sample on loopback, and the CPU cost of playing
# a 5-minute FLAC (decode, 44.1 -> 48 kHz with soxr, mixing) beside the ffmpeg command line.
# The stand-in helper and the tone fixtures are compiled in directly, since the test-support
# library exists only in the test modes.
vorlind_benchmark(pipeline_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_bench.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/standin.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/audio/decode_fixtures.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/audio/pipeline_fixtures.cpp
  LIBS app_player engine_audio platform_linux engine_foundation nlohmann_json::nlohmann_json)
