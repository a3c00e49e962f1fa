# The host's rules as tables, and the built programs themselves: refusals, exit statuses,
# SIGTERM in every state, and the desktop program handing a track to the same host.
vorlind_test(refusal_rules_test
  SOURCES player/refusal_rules_test.cpp
  LIBS app_player)
vorlind_test(host_test
  SOURCES host_test.cpp ../engine/audio/pipeline_fixtures.cpp ../engine/audio/decode_fixtures.cpp
  LIBS app_player engine_audio engine_foundation)
if(TARGET host_test)
  add_dependencies(host_test vorlind vorlind-play)
  target_compile_definitions(host_test PRIVATE VORLIND_PLAY_BINARY="$<TARGET_FILE:vorlind-play>"
    VORLIND_APP_BINARY="$<TARGET_FILE:vorlind>")
endif()
# Every format at 44.1 and 48 kHz through the built player into the virtual device, the
# capture holding every frame to the last (18 programs at once, in real time).
vorlind_test(every_frame_test
  SOURCES player/every_frame_test.cpp ../engine/audio/pipeline_fixtures.cpp
          ../engine/audio/decode_fixtures.cpp
  LIBS app_player engine_audio engine_foundation
  TIMEOUT 600)
if(TARGET every_frame_test)
  add_dependencies(every_frame_test vorlind-play)
  target_compile_definitions(every_frame_test PRIVATE VORLIND_PLAY_BINARY="$<TARGET_FILE:vorlind-play>")
endif()
