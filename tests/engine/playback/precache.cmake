# Cache and pre-cache coordination of the controller: queue items streamed from a
# loopback stand-in into a disk cache, pre-cached behind the active pipeline and adopted.
vorlind_test(playback_precache_test
  SOURCES playback_precache_test.cpp ../audio/pipeline_fixtures.cpp ../audio/decode_fixtures.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation
  TSAN)
