# The mesh node's pure rules as tables: the routing decision, late sinks, a sink that left,
# the remembered source, gossip entries, usable interface addresses and node UUIDs.
vorlind_test(mesh_node_rules_test
  SOURCES mesh_node_rules_test.cpp
  LIBS engine_mesh)
