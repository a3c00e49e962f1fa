vorlind_test(visualizer_presets_parser_test
  SOURCES preset_record_test.cpp preset_parser_test.cpp preset_keys_test.cpp
  LIBS visualizer_presets)
