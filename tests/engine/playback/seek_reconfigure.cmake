# The controller's seeking and output reconfiguration over the mixer, the real-time mixer
# and a hand-pumped virtual device (rebuilt at a new format when asked), with generated
# FLAC tracks.
vorlind_test(playback_seek_test
  SOURCES playback_seek_test.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation
  TSAN)
vorlind_test(playback_reconfigure_test
  SOURCES playback_reconfigure_test.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation
  TSAN)
