# What other nodes and players send the mesh: envelopes, their payloads and discovery
# datagrams, event streams with chunked bodies, WebSocket frames and reply heads.
vorlind_fuzzer(mesh_message_fuzzer
  SOURCES mesh_message_fuzzer.cpp
  LIBS engine_mesh
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/message)
vorlind_fuzzer(mesh_event_stream_fuzzer
  SOURCES mesh_event_stream_fuzzer.cpp
  LIBS engine_mesh
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/event_stream)
vorlind_fuzzer(mesh_frames_fuzzer
  SOURCES mesh_frames_fuzzer.cpp
  LIBS engine_mesh
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/frames)
