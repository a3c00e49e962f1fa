# The session's pure rules as tables, and the equaliser restore and import of a session
# without a loop or device.
vorlind_test(session_rules_test
  SOURCES session_rules_test.cpp
  LIBS engine_session platform_linux engine_foundation)
# One session on a hand-pumped virtual device playing local files: transport, shut-down,
# host hand-off, idle release and the device-open retry.
vorlind_test(session_local_test
  SOURCES session_local_test.cpp
  LIBS engine_session platform_linux engine_foundation
  TSAN)
# One session against the Plex stand-in: a server queue, restore, and the companion driving
# the session from a Python client.
vorlind_test(session_server_test
  SOURCES session_server_test.cpp ../companion/companion_test_support.cpp
  LIBS engine_session platform_linux engine_foundation
  TSAN)
# The output side's pure rules as tables: device picker, negotiated-rate memory, signal-path
# texts.
vorlind_test(session_output_rules_test
  SOURCES session_output_rules_test.cpp
  LIBS engine_session engine_foundation)
# The output side of one session on hand-pumped virtual devices: device switch and loss,
# negotiated-rate memory, back-end rebuilds, signal path and calibration.
vorlind_test(session_output_test
  SOURCES session_output_test.cpp
  LIBS engine_session platform_linux engine_foundation
  TSAN)
