vorlind_benchmark(cache_bench SOURCES cache_bench.cpp LIBS engine_audio)
