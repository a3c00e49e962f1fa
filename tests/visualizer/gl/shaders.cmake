# Preset shaders drawn through the engine on llvmpipe: loops stopped by their budget.
vorlind_test(visualizer_gl_preset_shaders_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preset_shaders_test.cpp
  LIBS visualizer_gl visualizer_engine visualizer_presets TIMEOUT 900)
if(TARGET visualizer_gl_preset_shaders_test)
  set_tests_properties(visualizer_gl_preset_shaders_test PROPERTIES ENVIRONMENT "${_gl_test_env}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0" LABELS "gl")
endif()
