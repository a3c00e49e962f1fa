# The legacy text-rewriting translator: its toolkit, every pass as a before/after table, the
# driver's split, order and frame, and the whole output of the shader corpus.
file(GLOB _legacy_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/legacy/*.cpp)
vorlind_test(visualizer_shaders_legacy_test SOURCES ${_legacy_test_sources} LIBS visualizer_shaders_legacy)
if(TARGET visualizer_shaders_legacy_test)  # not a ThreadSanitizer test: the translator keeps no state
  target_compile_definitions(visualizer_shaders_legacy_test PRIVATE
    VORLIND_HLSL_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/corpus"
    VORLIND_LEGACY_DIR="${CMAKE_CURRENT_LIST_DIR}/legacy")
endif()
