# Node discovery: the announcement datagram and the known-node rules as tables with a hand-set
# clock, and real multicast between two network namespaces the test creates.
vorlind_test(mesh_discovery_test
  SOURCES mesh_discovery_test.cpp mesh_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_mesh engine_foundation_net engine_foundation
  TSAN)
