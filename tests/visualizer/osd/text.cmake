vorlind_test(visualizer_osd_text_rules_test
  SOURCES text_run_rules_test.cpp
  LIBS visualizer_osd)
vorlind_test(visualizer_osd_text_raster_test
  SOURCES text_raster_test.cpp
  LIBS visualizer_osd)
vorlind_test(visualizer_osd_text_provider_test
  SOURCES text_provider_test.cpp
  LIBS visualizer_osd visualizer_engine TSAN)
