# The host's rules as tables, and the built program itself: refusals, exit statuses, and
# SIGTERM in every state.
vorlind_test(refusal_rules_test
  SOURCES player/refusal_rules_test.cpp
  LIBS app_player)
vorlind_test(host_test
  SOURCES host_test.cpp ../engine/audio/pipeline_fixtures.cpp ../engine/audio/decode_fixtures.cpp
  LIBS app_player engine_audio engine_foundation)
if(TARGET host_test)
  add_dependencies(host_test vorlind)
  target_compile_definitions(host_test PRIVATE VORLIND_BINARY="$<TARGET_FILE:vorlind>")
endif()
