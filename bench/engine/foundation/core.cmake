# The caller's cost of one log line, and one hand-off to the engine loop and back.
vorlind_benchmark(foundation_log_bench SOURCES log_bench.cpp LIBS engine_foundation)
vorlind_benchmark(foundation_loop_bench SOURCES loop_bench.cpp LIBS engine_foundation)
