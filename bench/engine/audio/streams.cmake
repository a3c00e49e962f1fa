vorlind_benchmark(streams_bench SOURCES streams_bench.cpp LIBS engine_audio)
