# Play requests end to end: a Python controller calls the companion, which asks the Plex
# stand-in for the play queue and hands it to the controller playing on a hand-pumped
# virtual device; a small host stands in for the session's server resolver.
vorlind_test(companion_play_media_test
  SOURCES companion_play_media_test.cpp companion_test_support.cpp
  LIBS engine_companion engine_plex engine_playback engine_audio platform_linux engine_foundation
  TSAN)

# The transport routes and setParameters over the same parts: each route reaches the
# controller and the timeline, parameters are applied as validated, tokens are masked in the
# logged queries.
vorlind_test(companion_transport_test
  SOURCES companion_transport_test.cpp companion_test_support.cpp
  LIBS engine_companion engine_plex engine_playback engine_audio platform_linux engine_foundation
  TSAN)
