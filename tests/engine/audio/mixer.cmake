# Mixing and DSP: the mixer stream with its scheduling, the real-time mixer, the
# equaliser, the calibration chirps and the routed delay.
vorlind_test(mixer_stream_test
  SOURCES mixer_stream_test.cpp
  LIBS engine_audio platform_linux engine_foundation)
vorlind_test(realtime_mixer_test
  SOURCES realtime_mixer_test.cpp
  LIBS engine_audio platform_linux engine_foundation
  TSAN)
vorlind_test(equalizer_test SOURCES equalizer_test.cpp LIBS engine_audio TSAN)
vorlind_test(chirp_stream_test
  SOURCES chirp_stream_test.cpp
  LIBS engine_audio platform_linux engine_foundation)
vorlind_test(mixer_pipeline_test
  SOURCES mixer_pipeline_test.cpp
  LIBS engine_audio platform_linux engine_foundation
  TSAN)
vorlind_test(mixer_output_fade_test
  SOURCES mixer_output_fade_test.cpp
  LIBS engine_audio_mixer)
vorlind_test(peak_limiter_test SOURCES peak_limiter_test.cpp LIBS engine_audio_mixer)
vorlind_test(output_heard_clock_test SOURCES output_heard_clock_test.cpp LIBS engine_audio_mixer)
