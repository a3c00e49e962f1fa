# The live-audio packet path (build, validate, decode into the ring), the live stream's
# render read, and two receivers of one drifting sender played from one output clock.
vorlind_benchmark(ovra_bench SOURCES ovra_bench.cpp LIBS engine_ovra)
# One sender and two engine receivers over loopback in real time (the sender's clock
# skewed), beside snapserver and two snapclients when those are installed; the snapclients
# play through ALSA into a card whose clock is the benchmark's (an ALSA plugin module).
add_library(vorlind_clocked_sink_pcm MODULE ${CMAKE_CURRENT_LIST_DIR}/clocked_sink_pcm.cpp)
target_include_directories(vorlind_clocked_sink_pcm PRIVATE ${CMAKE_SOURCE_DIR})
# ALSA's plugin entry macros declare a loadable module's symbols only when PIC is defined.
target_compile_definitions(vorlind_clocked_sink_pcm PRIVATE PIC)
find_package(ALSA REQUIRED)
target_link_libraries(vorlind_clocked_sink_pcm PRIVATE ALSA::ALSA)
vorlind_benchmark(ovra_pair_bench SOURCES ovra_pair_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
  LIBS engine_ovra engine_audio platform_linux engine_foundation)
add_dependencies(ovra_pair_bench vorlind_clocked_sink_pcm)
target_compile_definitions(ovra_pair_bench PRIVATE
  VORLIND_CLOCKED_SINK_PCM="$<TARGET_FILE:vorlind_clocked_sink_pcm>")
