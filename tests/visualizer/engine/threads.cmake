vorlind_test(visualizer_engine_threads_test
  SOURCES threads_test.cpp
  LIBS visualizer_engine TSAN)
