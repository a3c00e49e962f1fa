# The live-audio packet path (build, validate, decode into the ring), the live stream's
# render read, and two receivers of one drifting sender played from one output clock.
vorlind_benchmark(ovra_bench SOURCES ovra_bench.cpp LIBS engine_ovra)
