# The desktop program's companion and live-audio ports under every attack of a hostile peer
# at once (VORLIND_SOAK_SECONDS, 600 by default), a normal client polling and a stream
# playing. Ten minutes long, it is not one of the benchmarks scripts/bench.sh runs: run
# build/release/bench/engine/companion/hostile_peer_soak itself.
vorlind_benchmark(hostile_peer_soak
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_peer_soak.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_flat engine_ovra platform_linux engine_foundation_net engine_foundation)
