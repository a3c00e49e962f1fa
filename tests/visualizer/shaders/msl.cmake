# The Metal emitter: exact texts of the fixed sections, one table per writer, and the
# whole output of the shader corpus checked by clang++ -fsyntax-only against a shim of
# the Metal library.
file(GLOB _msl_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/emit/msl/*_test.cpp)
vorlind_test(visualizer_shaders_msl_test SOURCES ${_msl_test_sources}
  ${CMAKE_CURRENT_LIST_DIR}/emit/msl/msl_test_support.cpp LIBS visualizer_shaders)
target_compile_definitions(visualizer_shaders_msl_test PRIVATE
  VORLIND_HLSL_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/corpus"
  VORLIND_METAL_SHIM_DIR="${CMAKE_CURRENT_LIST_DIR}/legacy/metal_shim")

# The block layout cross-check against the GLSL emitter's std430 offsets.
find_program(VORLIND_GLSLANG_VALIDATOR glslangValidator)
find_program(VORLIND_SPIRV_CROSS spirv-cross)
target_compile_definitions(visualizer_shaders_msl_test PRIVATE
  VORLIND_GLSLANG_VALIDATOR="${VORLIND_GLSLANG_VALIDATOR}"
  VORLIND_SPIRV_CROSS="${VORLIND_SPIRV_CROSS}")
