# The decoder stream over generated files, and the stream-building rules the controller uses.
vorlind_test(decoder_stream_test
  SOURCES decoder_stream_test.cpp
  LIBS engine_audio engine_foundation
  TSAN)

# The decoder stream over a streaming source against the loopback stand-in.
vorlind_test(decoder_stream_network_test
  SOURCES decoder_stream_network_test.cpp pipeline_fixtures.cpp decode_fixtures.cpp
  LIBS engine_audio engine_foundation
  TSAN)

# A host nobody can resolve, asked from a network namespace of the test's own (a name lookup
# there fails at once, and no packet leaves the machine).
if(TARGET decoder_stream_network_test AND VORLIND_MODE STREQUAL "asan")
  add_test(NAME decoder_stream_unknown_host_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/in_own_network.sh
      ${decoder_stream_network_test_COMMAND} --gtest_filter=*UnknownHost*)
  set_tests_properties(decoder_stream_unknown_host_test PROPERTIES
    TIMEOUT 120
    SKIP_RETURN_CODE 77
    ENVIRONMENT "${VORLIND_TEST_ENV};VORLIND_OWN_NETWORK=1")
endif()
