# The merged mesh store: state events read into a player's state, the merge of feeds and mesh
# records as a table, and live subscriptions to a scripted companion feed.
vorlind_test(mesh_store_test
  SOURCES mesh_store_test.cpp mesh_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_mesh engine_foundation_net engine_foundation
  TSAN)
