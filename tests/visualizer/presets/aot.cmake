# A registry of native forms generated from the project's own test presets.
file(GLOB _aot_test_presets CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/*.milk
  ${CMAKE_CURRENT_SOURCE_DIR}/corpus/*.milk2)
if(TARGET preset_aot_gen AND (VORLIND_MODE STREQUAL "asan" OR VORLIND_MODE STREQUAL "tsan"))
  set(_aot_registry ${CMAKE_CURRENT_BINARY_DIR}/test_aot_registry.cpp)
  vorlind_aot_registry(${_aot_registry} PRESETS ${_aot_test_presets})
  vorlind_test(visualizer_presets_aot_test
    SOURCES aot_test.cpp differential_test.cpp ${_aot_registry}
    LIBS visualizer_presets deps::stb)
  if(TARGET visualizer_presets_aot_test)
    target_compile_definitions(visualizer_presets_aot_test PRIVATE
      VORLIND_PRESET_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/corpus")
  endif()
endif()
