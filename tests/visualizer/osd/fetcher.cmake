vorlind_test(visualizer_osd_fetcher_test
  SOURCES fetcher_test.cpp
  LIBS visualizer_osd_fetch engine_analysis TSAN)
