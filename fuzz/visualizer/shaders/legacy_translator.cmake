# The legacy text-rewriting translator on arbitrary text: it must end, within libFuzzer's
# per-input timeout, with a bounded output and without a sanitizer report.
vorlind_fuzzer(legacy_translator_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/legacy_translator_fuzzer.cpp
  LIBS visualizer_shaders_legacy
  SEEDS ${CMAKE_SOURCE_DIR}/tests/visualizer/shaders/corpus
  DICT ${CMAKE_CURRENT_LIST_DIR}/legacy_translator.dict)
