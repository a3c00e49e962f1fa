# The companion's HTTP server on the engine loop, met by a Python controller: resources,
# CORS, 404, long-polls (held, answered on a change, after 5 s, dropped), 1,000 polls at once,
# subscriptions with pushes and expiry, the port fallback.
vorlind_test(companion_server_test
  SOURCES companion_server_test.cpp companion_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_companion engine_foundation_net engine_foundation
  TSAN)

# The event-stream feeds met by Python readers: first messages, pings, ordered updates, the
# client cap, a hundred readers at once and a stalled reader dropped at the drain limit.
vorlind_test(companion_feeds_test
  SOURCES companion_feeds_test.cpp companion_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_companion engine_foundation_net engine_foundation
  TSAN)

# The visualizer, sink and equaliser routes met by a Python controller, with a fake
# visualizer adapter and recording callbacks standing in for the host, bridge and session.
vorlind_test(companion_controls_test
  SOURCES companion_controls_test.cpp companion_test_support.cpp
  LIBS engine_companion engine_foundation_net engine_foundation
  TSAN)

# The preferences API on a real store in a temporary folder, with the schema, the byte-size
# reader and the equaliser control as tables.
vorlind_test(companion_prefs_test
  SOURCES companion_prefs_test.cpp companion_test_support.cpp
  LIBS engine_companion engine_foundation_net engine_foundation
  TSAN)

# Levels, update and cache-clear routes with recording callbacks; the clear blocks until the
# test lets it go, to show that it runs off the loop.
vorlind_test(companion_system_test
  SOURCES companion_system_test.cpp companion_test_support.cpp
  LIBS engine_companion engine_foundation_net engine_foundation
  TSAN)

# Local-network discovery: the responder on loopback, and two players in network namespaces
# the test makes (joined by a veth pair) finding each other while a forger's answers are
# dropped.
vorlind_test(companion_discovery_test
  SOURCES companion_discovery_test.cpp companion_test_support.cpp
  LIBS engine_companion engine_plex engine_foundation_net engine_foundation
  TSAN)

# Registration with the account service, met by the stand-in's account module: the request's
# query and header order, the refresh on the companion's clock, a rejected token.
vorlind_test(companion_registration_test
  SOURCES companion_registration_test.cpp companion_test_support.cpp
  LIBS engine_companion engine_plex engine_foundation_net engine_foundation
  TSAN)

# The companion's server with the process's descriptors capped at 1,024 and every place of
# its connection cap held by an event stream: other requests are answered all the same.
vorlind_test(companion_descriptor_cap_test ALONE
  SOURCES companion_descriptor_cap_test.cpp companion_test_support.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/foundation/net/net_test_support.cpp
  LIBS engine_companion engine_foundation_net engine_foundation
  TSAN)
