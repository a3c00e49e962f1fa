vorlind_test(visualizer_engine_threads_test
  SOURCES threads_test.cpp
  LIBS visualizer_engine TSAN)
vorlind_test(visualizer_engine_switching_test
  SOURCES switching_test.cpp rehearsal_test.cpp
  LIBS visualizer_engine TSAN)
