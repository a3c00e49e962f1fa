vorlind_test(visualizer_overlay_layout_test
  SOURCES osd_layout_test.cpp
  LIBS visualizer_overlay)
