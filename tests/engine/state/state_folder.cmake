# The state folder: session files, the caches it owns, cache keys, and a saver killed at
# random moments (the helper program below is that saver).
vorlind_test(app_state_cache_test SOURCES app_state_cache_test.cpp LIBS engine_state)
if(VORLIND_MODE STREQUAL "asan")
  add_executable(session_saver_child session_saver_child.cpp)
  target_link_libraries(session_saver_child PRIVATE engine_state)
  vorlind_test(session_kill_test SOURCES session_kill_test.cpp LIBS engine_state TIMEOUT 240)
  add_dependencies(session_kill_test session_saver_child)
  target_compile_definitions(session_kill_test PRIVATE
    SESSION_SAVER_CHILD="$<TARGET_FILE:session_saver_child>")
endif()
