# The scheduling computation of each transition (offsets, crossover, caps) on item data.
vorlind_test(transition_plan_test
  SOURCES transition_plan_test.cpp
  LIBS engine_playback engine_foundation)
# Reconcile, the event handlers and next-track scheduling end to end: the controller over
# the mixer, the real-time mixer and a hand-pumped virtual device, with generated FLAC
# tracks (gapless, crossfade, repeat, failures, skips, window misses, leveling).
vorlind_test(playback_transitions_test
  SOURCES playback_transitions_test.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation
  TSAN)
# Levelling end to end: generated tracks of known loudness and peak, analysed, played into
# the hand-pumped device at two rates and measured (loudness, true peak, clipped samples).
vorlind_test(playback_leveling_test
  SOURCES playback_leveling_test.cpp
  LIBS engine_playback engine_analysis engine_audio platform_linux engine_foundation deps::ebur128)
