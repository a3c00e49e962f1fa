# The live-audio packet path (build, validate, decode into the ring), the live stream's
# render read, and two receivers of one drifting sender played from one output clock.
vorlind_benchmark(ovra_bench SOURCES ovra_bench.cpp LIBS engine_ovra)
# One sender and two engine receivers over loopback in real time (the sender's clock
# skewed), beside snapserver and two snapclients when those are installed.
vorlind_benchmark(ovra_pair_bench SOURCES ovra_pair_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
  LIBS engine_ovra engine_audio platform_linux engine_foundation)
