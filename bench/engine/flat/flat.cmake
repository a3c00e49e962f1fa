# The flat interface over an engine playing an album from the Plex stand-in on the virtual
# device: one 100 ms poll pass of the getters the app calls, and play_pause to its state
# report on the pumped main queue.
vorlind_benchmark(engine_flat_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flat_bench.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/standin.cpp
  LIBS engine_flat platform_linux engine_foundation)

# Not a timed benchmark but a measurement run by hand (its name keeps it out of
# scripts/bench.sh): gapless joins at other output rates, every input rate's length and an AAC
# album's joins, from the virtual device's capture against soxr and the source.
vorlind_benchmark(engine_flat_exactness
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exactness.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/standin.cpp
  LIBS engine_flat engine_audio platform_linux engine_foundation deps::soxr)
if(TARGET vorlind-play)
  add_dependencies(engine_flat_exactness vorlind-play)
  target_compile_definitions(engine_flat_exactness PRIVATE
    VORLIND_PLAY_BINARY="$<TARGET_FILE:vorlind-play>")
endif()
