# The GLSL emitter and the translation entry: text tables, glslangValidator over the
# corpus in both flavours.
find_program(VORLIND_GLSLANG_VALIDATOR glslangValidator)
file(GLOB _glsl_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/emit/glsl/*_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shader_translation_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/emit/loop_budget_test.cpp)
list(FILTER _glsl_test_sources EXCLUDE REGEX "render_test\\.cpp$")
if(VORLIND_MODE STREQUAL "tsan")
  list(FILTER _glsl_test_sources INCLUDE REGEX "/glsl_corpus_test\\.cpp$")
endif()
vorlind_test(visualizer_shaders_glsl_test SOURCES ${_glsl_test_sources}
  ${CMAKE_CURRENT_SOURCE_DIR}/emit/glsl/glsl_test_support.cpp LIBS visualizer_shaders TSAN)
if(TARGET visualizer_shaders_glsl_test)
  target_compile_definitions(visualizer_shaders_glsl_test PRIVATE
    VORLIND_GLSL_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/emit/glsl/corpus"
    VORLIND_HLSL_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/corpus"
    VORLIND_GLSLANG_VALIDATOR="${VORLIND_GLSLANG_VALIDATOR}")
endif()

# Emitted shaders drawn on Mesa's llvmpipe through surfaceless EGL: no display needed.
find_package(OpenGL COMPONENTS OpenGL EGL)
if(OpenGL_OpenGL_FOUND AND OpenGL_EGL_FOUND)
  vorlind_test(visualizer_shaders_glsl_render_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/emit/glsl/glsl_render_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/emit/gl_render_support.cpp
    LIBS visualizer_shaders OpenGL::OpenGL OpenGL::EGL)
  if(TARGET visualizer_shaders_glsl_render_test)
    target_compile_definitions(visualizer_shaders_glsl_render_test PRIVATE
      VORLIND_GLSL_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/emit/glsl/corpus")
    # llvmpipe keeps a few JIT allocations to process exit, in frames without symbols
    # that no suppression can name; the test's own code still runs under AddressSanitizer.
    set_tests_properties(visualizer_shaders_glsl_render_test PROPERTIES
      ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0"
      LABELS "gl")
  endif()
endif()
