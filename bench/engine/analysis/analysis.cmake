# Loudness analysis of a 5-minute track as a multiple of real time, beside ffmpeg's ebur128
# filter measuring the same file.
vorlind_benchmark(analysis_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
  LIBS engine_analysis)
