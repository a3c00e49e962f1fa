# Two rooms, each its own process in a network namespace of its own (needs root), the local
# room sending to the remote one, beside snapserver and two snapclients in the same
# namespaces playing into cards clocked by the benchmark: B − A where the listeners hear it,
# on the host's one clock, for both pairs in the same run.
vorlind_benchmark(rooms_pair_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rooms_pair_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
  LIBS engine_session platform_linux engine_foundation)
add_dependencies(rooms_pair_bench vorlind_clocked_sink_pcm)
target_compile_definitions(rooms_pair_bench PRIVATE
  VORLIND_CLOCKED_SINK_PCM="$<TARGET_FILE:vorlind_clocked_sink_pcm>")
# VORLIND_ROOMS_B_CLOCK runs B's process on a clock of its own (the preloaded clock shim).
include(${CMAKE_SOURCE_DIR}/tests/support/clock_shim.cmake)
add_dependencies(rooms_pair_bench vorlind_clock_shim)
target_compile_definitions(rooms_pair_bench PRIVATE VORLIND_CLOCK_SHIM="$<TARGET_FILE:vorlind_clock_shim>")
