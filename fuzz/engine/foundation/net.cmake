# The web layer's readers of outside bytes: HTTP requests (with the WebSocket handshake they
# may ask for) and client WebSocket frames.
vorlind_fuzzer(net_request_fuzzer SOURCES net_request_fuzzer.cpp LIBS engine_foundation_net
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/net_seeds/request)
vorlind_fuzzer(net_websocket_fuzzer SOURCES net_websocket_fuzzer.cpp LIBS engine_foundation_net
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/net_seeds/websocket)
