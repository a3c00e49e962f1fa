vorlind_test(visualizer_osd_overlay_test
  SOURCES overlay_test.cpp
  LIBS visualizer_osd visualizer_engine)
