vorlind_test(visualizer_overlay_text_rules_test
  SOURCES text_run_rules_test.cpp
  LIBS visualizer_overlay)
