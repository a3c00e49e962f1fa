# GL tests run on Mesa's software rasteriser through surfaceless EGL (see tests/visualizer/gl).
set(_flat_gl_env ${VORLIND_TEST_ENV} "LIBGL_ALWAYS_SOFTWARE=1" "EGL_PLATFORM=surfaceless"
  "GALLIUM_DRIVER=llvmpipe" "LP_NUM_THREADS=2")

# The flat interface without GL: rules, the null-handle table, the scaler's plain functions,
# the calibration store and the remote-control adapter (reads racing a rescan).
vorlind_test(visualizer_flat_test
  SOURCES flat_test.cpp
  LIBS visualizer_flat TSAN)

if(VORLIND_MODE STREQUAL "asan" OR VORLIND_MODE STREQUAL "tsan")
  # The host's EGL context and framebuffer, in C; a library of its own because the C++ tests'
  # precompiled header has no C form.
  add_library(visualizer_flat_egl_host STATIC EXCLUDE_FROM_ALL egl_host.c)
  set_target_properties(visualizer_flat_egl_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF LINKER_LANGUAGE C)
  target_include_directories(visualizer_flat_egl_host PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(visualizer_flat_egl_host PUBLIC deps::egl deps::opengl)
endif()

# A host written in C (C11), linked against the header and the library only; run by the GL
# test below, which the ThreadSanitizer configuration does not build.
if(VORLIND_MODE STREQUAL "asan")
  add_executable(visualizer_flat_c_host c_host_main.c)
  set_source_files_properties(c_host_main.c PROPERTIES LANGUAGE C)
  set_target_properties(visualizer_flat_c_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF)
  target_compile_definitions(visualizer_flat_c_host PRIVATE _POSIX_C_SOURCE=200809L)
  target_link_libraries(visualizer_flat_c_host PRIVATE visualizer_flat visualizer_flat_egl_host
    deps::stb m)
endif()

# On a host's EGL context: the C host twice to the same bytes, the overlay over a frame, the
# handle's reads against the adapter.
vorlind_test(visualizer_flat_gl_test
  SOURCES flat_gl_test.cpp
  LIBS visualizer_flat visualizer_flat_egl_host TIMEOUT 600)
if(TARGET visualizer_flat_gl_test AND TARGET visualizer_flat_c_host)
  add_dependencies(visualizer_flat_gl_test visualizer_flat_c_host)
  target_compile_definitions(visualizer_flat_gl_test PRIVATE
    VORLIND_FLAT_C_HOST="$<TARGET_FILE:visualizer_flat_c_host>")
  set_tests_properties(visualizer_flat_gl_test PROPERTIES ENVIRONMENT "${_flat_gl_env}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0" LABELS "gl")
endif()

# The companion's visualizer routes over loopback HTTP driving a running visualizer.
vorlind_test(visualizer_flat_companion_test
  SOURCES companion_viz_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/engine/companion/companion_test_support.cpp
  LIBS visualizer_flat visualizer_flat_egl_host engine_companion engine_foundation_net
    engine_foundation TSAN TIMEOUT 600)
if(TARGET visualizer_flat_companion_test)
  set_tests_properties(visualizer_flat_companion_test PROPERTIES ENVIRONMENT "${_flat_gl_env}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=0" LABELS "gl")
endif()
