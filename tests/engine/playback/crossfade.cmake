# The crossfade rule, the leveling gain and the frame arithmetic of next-track
# scheduling; the crossover trigger on a real mixer stream.
vorlind_test(overlap_calculator_test
  SOURCES overlap_calculator_test.cpp
  LIBS engine_playback engine_foundation)
vorlind_test(crossfade_schedule_test
  SOURCES crossfade_schedule_test.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation)
vorlind_test(leveling_gain_apply_test
  SOURCES leveling_gain_apply_test.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation)
