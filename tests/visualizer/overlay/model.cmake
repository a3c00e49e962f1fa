vorlind_test(visualizer_overlay_model_test
  SOURCES now_playing_model_test.cpp
  LIBS visualizer_overlay)
