# Pixel tests run on Mesa's software rasteriser through surfaceless EGL, as the GL renderer's.
set(_osd_gl_env ${VORLIND_TEST_ENV} "LIBGL_ALWAYS_SOFTWARE=1" "EGL_PLATFORM=surfaceless"
  "GALLIUM_DRIVER=llvmpipe" "LP_NUM_THREADS=2")
vorlind_test(visualizer_osd_painter_test
  SOURCES painter_test.cpp
  LIBS visualizer_osd visualizer_gl)
if(TARGET visualizer_osd_painter_test)
  set_tests_properties(visualizer_osd_painter_test PROPERTIES ENVIRONMENT "${_osd_gl_env}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0" LABELS "gl")
endif()
