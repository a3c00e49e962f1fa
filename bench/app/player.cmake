# This player and a private MPD playing one 60 s file side by side, each into its own timed
# ALSA sink (below), while stress-ng keeps three workers per core busy: the dropouts inside
# the track and the silence they put into it, for each.
vorlind_benchmark(player_load_bench SOURCES player_load_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
  LIBS engine_foundation)
add_dependencies(player_load_bench vorlind-play vorlind_timed_sink_pcm)
target_compile_definitions(player_load_bench PRIVATE
  VORLIND_PLAY_BINARY="$<TARGET_FILE:vorlind-play>"
  VORLIND_TIMED_SINK_PCM="$<TARGET_FILE:vorlind_timed_sink_pcm>"
  VORLIND_MPD_PLAY="${CMAKE_SOURCE_DIR}/scripts/mpd-play.py")
# The ALSA output the playback benchmarks play both players into: it discards, keeps time
# as a card does, fixes one buffer for both and counts dropouts (an ALSA plugin module).
add_library(vorlind_timed_sink_pcm MODULE ${CMAKE_CURRENT_LIST_DIR}/timed_sink_pcm.cpp)
target_include_directories(vorlind_timed_sink_pcm PRIVATE ${CMAKE_SOURCE_DIR})
# ALSA's plugin entry macros declare a loadable module's symbols only when PIC is defined.
target_compile_definitions(vorlind_timed_sink_pcm PRIVATE PIC)
find_package(ALSA REQUIRED)
target_link_libraries(vorlind_timed_sink_pcm PRIVATE ALSA::ALSA)
