# Loudness analysis: the ramp, waveform and seek-bar rules as tables, the channel map, the
# analysis record, and whole files against libebur128 run directly on the same audio.
vorlind_test(loudness_analyzer_test
  SOURCES loudness_analyzer_test.cpp
  LIBS engine_analysis deps::ebur128 deps::avutil engine_foundation)
