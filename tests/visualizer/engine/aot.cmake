# A registry of native forms generated from the project's own test presets.
file(GLOB _aot_test_presets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/visualizer/presets/corpus/*.milk
  ${CMAKE_SOURCE_DIR}/tests/visualizer/presets/corpus/*.milk2)
if(TARGET preset_aot_gen AND (VORLIND_MODE STREQUAL "asan" OR VORLIND_MODE STREQUAL "tsan"))
  set(_aot_registry ${CMAKE_CURRENT_BINARY_DIR}/test_aot_registry.cpp)
  vorlind_aot_registry(${_aot_registry} PRESETS ${_aot_test_presets})
  vorlind_test(visualizer_engine_aot_test
    SOURCES aot_test.cpp differential_test.cpp ${_aot_registry}
    LIBS visualizer_engine deps::stb ALONE)
  if(TARGET visualizer_engine_aot_test)
    target_compile_definitions(visualizer_engine_aot_test PRIVATE
      VORLIND_PRESET_CORPUS_DIR="${CMAKE_SOURCE_DIR}/tests/visualizer/presets/corpus")
  endif()
endif()
