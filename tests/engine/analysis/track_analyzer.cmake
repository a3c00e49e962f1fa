# The track analyzer in both modes over a real state folder and audio cache: the scan of the
# queue, records applied to their entries, the pending set, cancellation within one chunk
# (the audio arrives through a pipe the test feeds), reprioritising, destruction.
vorlind_test(track_analyzer_test
  SOURCES track_analyzer_test.cpp
  LIBS engine_analysis deps::ebur128 engine_playback_queue engine_foundation
  TSAN)
