# The mesh link server and peer links on an engine loop: two meshes linking up, python3-websockets
# as a foreign node (greetings, probes, spoofed sources, impersonation, publishing), the
# stale-address and moved rules, nodes that moved to another address, the peer table's
# admission against floods of identities, stop and restart.
vorlind_test(mesh_link_test
  SOURCES mesh_link_test.cpp mesh_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_mesh engine_foundation_net engine_foundation
  TSAN)
