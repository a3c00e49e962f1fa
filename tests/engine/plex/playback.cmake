# A Plex play queue played end to end against the stand-in: PIN sign-in, the connection
# race, a generated 100-track library, window paging and wrap slices, the Opus conversion,
# through the controller, the mixer and a hand-pumped virtual device.
vorlind_test(plex_queue_playback_test
  SOURCES plex_queue_playback_test.cpp
  LIBS engine_plex engine_playback engine_audio platform_linux engine_foundation plex_device_test_support
  TSAN)
