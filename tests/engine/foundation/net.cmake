# The web layer (engine/foundation/net): HTTP and WebSocket servers on the engine loop, met by
# curl, Python's http.client and python3-websockets as foreign peers.
set(_net_support ${CMAKE_CURRENT_LIST_DIR}/net/net_test_support.cpp)
vorlind_test(foundation_net_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net/http_server_test.cpp ${_net_support}
  LIBS engine_foundation_net engine_foundation
  TSAN)
vorlind_test(foundation_net_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net/request_reader_test.cpp
  LIBS engine_foundation_net)
vorlind_test(foundation_net_loop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net/server_loop_test.cpp ${_net_support}
  LIBS engine_foundation_net engine_foundation
  TSAN)
vorlind_test(foundation_net_websocket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net/websocket_test.cpp ${_net_support}
  LIBS engine_foundation_net engine_foundation
  TSAN)
