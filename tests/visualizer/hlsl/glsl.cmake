# The GLSL emitter and the translation entry: text tables, glslangValidator over the
# corpus in both flavours.
find_program(VORLIND_GLSLANG_VALIDATOR glslangValidator)
file(GLOB _glsl_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/glsl/*_test.cpp)
list(FILTER _glsl_test_sources EXCLUDE REGEX "render_test\\.cpp$")
vorlind_test(visualizer_hlsl_glsl_test SOURCES ${_glsl_test_sources}
  ${CMAKE_CURRENT_SOURCE_DIR}/glsl/glsl_test_support.cpp LIBS visualizer_hlsl TSAN)
if(TARGET visualizer_hlsl_glsl_test)
  target_compile_definitions(visualizer_hlsl_glsl_test PRIVATE
    VORLIND_GLSL_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/glsl/corpus"
    VORLIND_HLSL_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/corpus"
    VORLIND_GLSLANG_VALIDATOR="${VORLIND_GLSLANG_VALIDATOR}")
endif()
