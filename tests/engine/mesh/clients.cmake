# The outgoing WebSocket and event-stream clients on an engine loop, against python3-websockets
# and scripted loopback servers: frame lengths both ways, fragments, pings, the caps, a reply
# and a first frame in one read, the accept key, time limits, reconnection, keep-alive.
vorlind_test(mesh_clients_test
  SOURCES mesh_clients_test.cpp mesh_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_mesh engine_foundation_net engine_foundation
  TSAN)
