vorlind_test(visualizer_osd_text_rules_test
  SOURCES text_run_rules_test.cpp
  LIBS visualizer_osd)
