# The allocation counter replaces operator new in this binary, so that the render benchmark
# reports what the device thread allocates.
vorlind_benchmark(mixer_bench
  SOURCES mixer_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/alloc_counter.cpp
  LIBS engine_audio)
