# The playback controller over the mixer, the real-time mixer and a hand-pumped virtual
# device, with generated FLAC tracks.
vorlind_test(playback_controller_test
  SOURCES playback_controller_test.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation
  TSAN)
