# The mesh node's pure rules as tables: the routing decision, late sinks, a sink that left,
# the remembered source, gossip entries, usable interface addresses and node UUIDs.
vorlind_test(mesh_node_rules_test
  SOURCES mesh_node_rules_test.cpp
  LIBS engine_mesh)
# Mesh nodes over loopback inside a network namespace of the test's own (nodes announce
# themselves by multicast; nothing may leave the machine): the state file, links, routing
# and sink commands between two nodes, leaving and coming back, late sinks, the remembered
# source, own announcements, and the dials one peer's gossip may cause.
vorlind_test(mesh_node_test
  SOURCES mesh_node_test.cpp mesh_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_mesh engine_foundation_net engine_foundation
  TSAN)
# The binary itself is run only through in_own_network.sh.
if(TARGET mesh_node_test AND (VORLIND_MODE STREQUAL "asan" OR VORLIND_MODE STREQUAL "tsan"))
  set_tests_properties(mesh_node_test PROPERTIES DISABLED TRUE)
  add_test(NAME mesh_node_own_network_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/in_own_network.sh ${mesh_node_test_COMMAND})
  set_tests_properties(mesh_node_own_network_test PROPERTIES
    TIMEOUT 300
    SKIP_RETURN_CODE 77
    ENVIRONMENT "${VORLIND_TEST_ENV};VORLIND_OWN_NETWORK=1")
endif()
# Three nodes in network namespaces the test creates (skipped with 77 without root): found by
# multicast, by a probe and by gossip, linked, routed; one leaves, is lost and comes back.
vorlind_test(mesh_three_nodes_test
  SOURCES mesh_three_nodes_test.cpp mesh_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_mesh engine_foundation_net engine_foundation
  TSAN)
if(TARGET mesh_three_nodes_test AND (VORLIND_MODE STREQUAL "asan" OR VORLIND_MODE STREQUAL "tsan"))
  set_tests_properties(mesh_three_nodes_test PROPERTIES SKIP_RETURN_CODE 77)
endif()
