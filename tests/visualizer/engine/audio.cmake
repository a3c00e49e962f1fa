vorlind_test(visualizer_engine_audio_test
  SOURCES audio_analyzer_test.cpp noise_test.cpp
  LIBS visualizer_engine)
vorlind_test(visualizer_engine_audio_fifo_test
  SOURCES audio_fifo_test.cpp
  LIBS visualizer_engine TSAN)
