vorlind_test(visualizer_presets_threads_test
  SOURCES threads_test.cpp
  LIBS visualizer_presets TSAN)
