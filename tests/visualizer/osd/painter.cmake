# Pixel tests run on Mesa's software rasteriser through surfaceless EGL, as the GL renderer's.
set(_osd_gl_env ${VORLIND_TEST_ENV} "LIBGL_ALWAYS_SOFTWARE=1" "EGL_PLATFORM=surfaceless"
  "GALLIUM_DRIVER=llvmpipe" "LP_NUM_THREADS=2")
vorlind_test(visualizer_osd_painter_test
  SOURCES painter_test.cpp
  LIBS visualizer_osd visualizer_gl)
if(TARGET visualizer_osd_painter_test)
  find_program(VORLIND_GLSLANG_VALIDATOR glslangValidator)
  if(NOT VORLIND_GLSLANG_VALIDATOR)
    set(VORLIND_GLSLANG_VALIDATOR "")
  endif()
  target_compile_definitions(visualizer_osd_painter_test PRIVATE
    VORLIND_GLSLANG_VALIDATOR="${VORLIND_GLSLANG_VALIDATOR}")
  set_tests_properties(visualizer_osd_painter_test PROPERTIES ENVIRONMENT "${_osd_gl_env}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0" LABELS "gl")
endif()
vorlind_test(visualizer_osd_overlay_frame_test
  SOURCES overlay_frame_test.cpp ${CMAKE_SOURCE_DIR}/tests/visualizer/gl/translate_for_gl.cpp
  LIBS visualizer_osd visualizer_gl visualizer_presets visualizer_shaders TIMEOUT 600)
if(TARGET visualizer_osd_overlay_frame_test)
  target_compile_definitions(visualizer_osd_overlay_frame_test PRIVATE
    VORLIND_OSD_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/golden")
  set_tests_properties(visualizer_osd_overlay_frame_test PROPERTIES ENVIRONMENT "${_osd_gl_env}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0" LABELS "gl")
endif()
