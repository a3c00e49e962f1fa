# The probe sweep over discovery hints: the back-off table with a hand-set clock, probes
# refused, answered by a mesh node, answered by this node itself, and silent.
vorlind_test(mesh_probe_test
  SOURCES mesh_probe_test.cpp mesh_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_mesh engine_foundation_net engine_foundation
  TSAN)
