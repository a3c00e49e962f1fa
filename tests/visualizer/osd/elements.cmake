vorlind_test(visualizer_osd_elements_test
  SOURCES osd_elements_test.cpp
  LIBS visualizer_osd)
