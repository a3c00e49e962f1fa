# One session and the live stream: a sender on loopback into the session's receiver and its
# virtual device, the stream joining and leaving the mix under local music, the routing
# modes of the mesh (network tap, remote-only, self-loopback) and the live settings' ranges.
# Runs in a network namespace of its own (skipped with 77 without one).
vorlind_test(session_live_test
  SOURCES session_live_test.cpp
  LIBS engine_session platform_linux engine_foundation
  TSAN)
if(TARGET session_live_test)
  set_tests_properties(session_live_test PROPERTIES DISABLED TRUE)
  add_test(NAME session_live_own_network_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/in_own_network.sh ${session_live_test_COMMAND})
  set_tests_properties(session_live_own_network_test PROPERTIES
    TIMEOUT 300
    SKIP_RETURN_CODE 77
    ENVIRONMENT "${VORLIND_TEST_ENV};VORLIND_OWN_NETWORK=1")
endif()
