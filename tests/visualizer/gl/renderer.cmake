# GL tests run on Mesa's software rasteriser through surfaceless EGL, whatever GPU the host has.
# llvmpipe keeps JIT allocations and worker threads to process exit, in frames without symbols
# that no suppression can name (the leak check itself then fails); the tests' own code and the
# renderer still run under AddressSanitizer. Software rasterising under ThreadSanitizer on a
# loaded machine takes minutes, hence the longer limits.
set(_gl_test_env ${VORLIND_TEST_ENV} "LIBGL_ALWAYS_SOFTWARE=1" "EGL_PLATFORM=surfaceless"
  "GALLIUM_DRIVER=llvmpipe" "LP_NUM_THREADS=2")
vorlind_test(visualizer_gl_renderer_test
  SOURCES rules_test.cpp contract_test.cpp pixels_test.cpp shaders_test.cpp stream_ring_test.cpp
    rehearsal_test.cpp
  LIBS visualizer_gl visualizer_presets TSAN TIMEOUT 900)
if(TARGET visualizer_gl_renderer_test)
  target_compile_definitions(visualizer_gl_renderer_test PRIVATE
    VORLIND_SHADER_GOLDEN_DIR="${CMAKE_SOURCE_DIR}/tests/visualizer/shaders/golden")
  set_tests_properties(visualizer_gl_renderer_test PROPERTIES ENVIRONMENT "${_gl_test_env}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0" LABELS "gl")
endif()

vorlind_test(visualizer_gl_frames_test
  SOURCES frames_test.cpp engine_scene.h
  LIBS visualizer_gl visualizer_engine visualizer_presets TIMEOUT 900)
if(TARGET visualizer_gl_frames_test)
  target_compile_definitions(visualizer_gl_frames_test PRIVATE
    VORLIND_GL_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/golden")
  set_tests_properties(visualizer_gl_frames_test PROPERTIES ENVIRONMENT "${_gl_test_env}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0" LABELS "gl")
endif()

# An executable of its own: it puts a count in front of LLVM's module creation, which the
# driver's calls reach because the executable exports it (driver_compiles.h).
vorlind_test(visualizer_gl_switch_test
  SOURCES switch_test.cpp driver_compiles.cpp engine_scene.h
  LIBS visualizer_gl visualizer_engine visualizer_presets ALONE TIMEOUT 900)
if(TARGET visualizer_gl_switch_test)
  target_link_options(visualizer_gl_switch_test PRIVATE
    "-Wl,--export-dynamic-symbol=LLVMModuleCreateWithNameInContext")
  set_tests_properties(visualizer_gl_switch_test PROPERTIES ENVIRONMENT "${_gl_test_env}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0" LABELS "gl")
endif()
