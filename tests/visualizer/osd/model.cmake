vorlind_test(visualizer_osd_model_test
  SOURCES now_playing_model_test.cpp
  LIBS visualizer_osd)
