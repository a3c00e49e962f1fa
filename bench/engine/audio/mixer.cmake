vorlind_benchmark(mixer_bench SOURCES mixer_bench.cpp LIBS engine_audio)
