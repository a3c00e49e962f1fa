vorlind_test(visualizer_overlay_elements_test
  SOURCES osd_elements_test.cpp
  LIBS visualizer_overlay)
