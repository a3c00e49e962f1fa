# The tolerant member readers and the session and history line readers on any JSON text;
# the state folder's index, cache and history files as a damaged or edited disk holds them.
vorlind_fuzzer(state_json_fuzzer SOURCES state_json_fuzzer.cpp LIBS engine_state
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/state_json_fuzzer)
vorlind_fuzzer(state_files_fuzzer SOURCES state_files_fuzzer.cpp LIBS engine_state
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/state_files_fuzzer)
