vorlind_test(visualizer_engine_quality_test
  SOURCES quality_test.cpp scaler_test.cpp settings_persistence_test.cpp
  LIBS visualizer_engine TSAN)
