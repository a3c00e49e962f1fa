# Loudness analysis of a 5-minute track, a process each, in pairs with ffmpeg doing the same
# work at the same rate (decode, EBU R128 with true peak at the source rate).
vorlind_benchmark(analysis_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/analysis_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
  LIBS engine_analysis)
