# The controller's crossfade from the ramps the analyzer measures while the queue plays:
# the controller's scan queues the analyses, the results reach the entries on the loop and
# ask the controller to recompute, and the overlap follows the measured fades.
vorlind_test(analyzed_crossfade_test
  SOURCES analyzed_crossfade_test.cpp
  LIBS engine_analysis engine_playback engine_audio platform_linux engine_foundation
  TSAN)
