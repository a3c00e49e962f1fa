vorlind_benchmark(decode_bench
  SOURCES decode_bench.cpp
  LIBS engine_audio)
