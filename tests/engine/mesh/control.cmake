# The control server on an engine loop with controllers on the mesh's own WebSocket client:
# State on connect and broadcasts, command defaults and refusals, replies to the asker only,
# calibration pings in microseconds, one calibration at a time.
vorlind_test(mesh_control_test
  SOURCES mesh_control_test.cpp mesh_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_mesh engine_foundation_net engine_foundation
  TSAN)
