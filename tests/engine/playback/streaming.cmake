# The controller streaming queue items over loopback HTTP into the disk cache, through
# the mixer, the real-time mixer and a hand-pumped virtual device.
vorlind_test(playback_streaming_test
  SOURCES playback_streaming_test.cpp ../audio/pipeline_fixtures.cpp ../audio/decode_fixtures.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation
  TSAN)
