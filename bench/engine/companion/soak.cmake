# The desktop program's companion, live-audio and mesh ports, its descriptors capped, under
# every attack of a hostile peer at once (VORLIND_SOAK_SECONDS, 600 by default), a normal
# client polling, a stream playing and a real mesh node linked. Ten minutes long, it is not
# one of the benchmarks scripts/bench.sh runs: run
# build/release/bench/engine/companion/hostile_peer_soak itself, in a network namespace of
# its own (the mesh listens on its fixed port) with an interface up besides loopback (the mesh
# starts only with an address to announce): for instance a veth pair, one end addressed.
vorlind_benchmark(hostile_peer_soak
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_peer_soak.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_flat engine_ovra engine_mesh platform_linux engine_foundation_net
       engine_foundation)
