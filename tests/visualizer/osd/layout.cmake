vorlind_test(visualizer_osd_layout_test
  SOURCES osd_layout_test.cpp
  LIBS visualizer_osd)
