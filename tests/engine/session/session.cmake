# The session's pure rules as tables, and the equaliser restore and import of a session
# without a loop or device.
vorlind_test(session_rules_test
  SOURCES session_rules_test.cpp
  LIBS engine_session platform_linux engine_foundation)
# One session on a hand-pumped virtual device playing local files: transport, shut-down,
# host hand-off, idle release (after the queue's end has played out) and the device-open
# retry.
vorlind_test(session_local_test
  SOURCES session_local_test.cpp ../audio/pipeline_fixtures.cpp ../audio/decode_fixtures.cpp
  LIBS engine_session platform_linux engine_foundation
  TSAN)
# One session against the Plex stand-in: a server queue, restore, an album's sample-exact
# joins, and the companion driving the session from a Python client.
vorlind_test(session_server_test
  SOURCES session_server_test.cpp ../companion/companion_test_support.cpp
          ../plex/plex_device_test_support.cpp ../audio/pipeline_fixtures.cpp
          ../audio/decode_fixtures.cpp
  LIBS engine_session platform_linux engine_foundation
  TSAN)
# The session's server choice, server list, libraries and browsing against the stand-in's
# account service and media server, with the account's real device registry.
vorlind_test(session_source_test
  SOURCES session_source_test.cpp ../plex/plex_device_test_support.cpp
  LIBS engine_session platform_linux engine_foundation
  TSAN)
# Browsing forwarded to the session's server and to a named one, and the albums a service
# has that the library server lacks, against two stand-ins.
vorlind_test(session_browse_test
  SOURCES session_browse_test.cpp ../plex/plex_device_test_support.cpp
  LIBS engine_session platform_linux engine_foundation
  TSAN)
# Title matching, missing albums, the server list order and the source retry as tables.
vorlind_test(library_rules_test
  SOURCES library_rules_test.cpp
  LIBS engine_session)
# A server queue's upcoming tracks, queue window, ratings, cache read-outs and lyrics
# against the stand-in, on the virtual device.
vorlind_test(session_queue_view_test
  SOURCES session_queue_view_test.cpp ../plex/plex_device_test_support.cpp
  LIBS engine_session platform_linux engine_foundation
  TSAN)
# Live settings by preference key and value, the companion's preference and equaliser
# writes reaching the running session, and the volume and repeat observers.
vorlind_test(session_settings_test
  SOURCES session_settings_test.cpp ../companion/companion_test_support.cpp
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
