# What the three writers make of every shader of the test corpora and of the shipped
# preset pack, against the recorded texts and digests of golden/.
vorlind_test(visualizer_shaders_emitted_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/emitted_text_test.cpp
  LIBS visualizer_shaders visualizer_presets)
if(TARGET visualizer_shaders_emitted_test)
  target_compile_definitions(visualizer_shaders_emitted_test PRIVATE
    VORLIND_HLSL_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/corpus"
    VORLIND_GLSL_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/emit/glsl/corpus"
    VORLIND_LEGACY_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/legacy/golden"
    VORLIND_PRESET_CORPUS_DIR="${CMAKE_SOURCE_DIR}/tests/visualizer/presets/corpus"
    VORLIND_PRESET_PACK_DIR="${CMAKE_SOURCE_DIR}/resources/vorlind/MilkDrop Data/presets"
    VORLIND_SHADER_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
endif()
