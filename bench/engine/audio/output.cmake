vorlind_benchmark(output_render_bench
  SOURCES output_render_bench.cpp
  LIBS engine_audio platform_linux engine_foundation)
