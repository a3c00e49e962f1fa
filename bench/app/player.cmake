# This player and a private MPD playing one 60 s file side by side while stress-ng keeps three
# workers per core busy: underruns and the silence they put into the track, for each.
vorlind_benchmark(player_load_bench SOURCES player_load_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
  LIBS engine_foundation)
add_dependencies(player_load_bench vorlind-play)
target_compile_definitions(player_load_bench PRIVATE
  VORLIND_PLAY_BINARY="$<TARGET_FILE:vorlind-play>")
