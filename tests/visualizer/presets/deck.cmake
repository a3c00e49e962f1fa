vorlind_test(visualizer_presets_deck_test
  SOURCES natural_compare_test.cpp family_key_test.cpp preset_manager_test.cpp
  LIBS visualizer_presets TSAN)
