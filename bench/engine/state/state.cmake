# Pruning a full folder cache and loading a long play history.
vorlind_benchmark(state_bench SOURCES state_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
  LIBS engine_state)
