# The HLSL emitter: one table per writer, the whole corpus compiled to SPIR-V by
# glslangValidator, and the warp shader drawn on llvmpipe through SPIR-V and
# spirv-cross beside the GLSL emitter's own text.
find_program(VORLIND_GLSLANG_VALIDATOR glslangValidator)
find_program(VORLIND_SPIRV_CROSS spirv-cross)
set(_hlsl_tool_definitions
  VORLIND_GLSL_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/emit/glsl/corpus"
  VORLIND_HLSL_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/corpus"
  VORLIND_GLSLANG_VALIDATOR="${VORLIND_GLSLANG_VALIDATOR}"
  VORLIND_SPIRV_CROSS="${VORLIND_SPIRV_CROSS}")
set(_hlsl_support_sources
  ${CMAKE_CURRENT_LIST_DIR}/emit/hlsl/hlsl_test_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/emit/glsl/glsl_test_support.cpp)
file(GLOB _hlsl_emitter_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/emit/hlsl/*_test.cpp)
list(FILTER _hlsl_emitter_test_sources EXCLUDE REGEX "render_test\\.cpp$")
if(VORLIND_MODE STREQUAL "tsan")
  list(FILTER _hlsl_emitter_test_sources INCLUDE REGEX "/hlsl_corpus_test\\.cpp$")
endif()
vorlind_test(visualizer_shaders_hlsl_test SOURCES ${_hlsl_emitter_test_sources}
  ${_hlsl_support_sources} LIBS visualizer_shaders TSAN)
if(TARGET visualizer_shaders_hlsl_test)
  target_compile_definitions(visualizer_shaders_hlsl_test PRIVATE ${_hlsl_tool_definitions})
endif()

find_package(OpenGL COMPONENTS OpenGL EGL)
if(OpenGL_OpenGL_FOUND AND OpenGL_EGL_FOUND)
  vorlind_test(visualizer_shaders_hlsl_render_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/emit/hlsl/hlsl_render_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emit/gl_render_support.cpp ${_hlsl_support_sources}
    LIBS visualizer_shaders OpenGL::OpenGL OpenGL::EGL)
  if(TARGET visualizer_shaders_hlsl_render_test)
    target_compile_definitions(visualizer_shaders_hlsl_render_test PRIVATE ${_hlsl_tool_definitions})
    # As for the GLSL render proof: llvmpipe keeps JIT allocations to process exit.
    set_tests_properties(visualizer_shaders_hlsl_render_test PROPERTIES
      ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0"
      LABELS "gl")
  endif()
endif()
