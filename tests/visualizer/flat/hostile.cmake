# Hostile preset folders driving the flat interface on the host's EGL context (after
# flat.cmake, whose EGL host library and environment it uses): runaway equations, FIFOs,
# link loops, ten thousand presets, a shader that loops forever.
vorlind_test(visualizer_flat_hostile_test
  SOURCES hostile_presets_test.cpp
  LIBS visualizer_flat visualizer_flat_egl_host TIMEOUT 600)
if(TARGET visualizer_flat_hostile_test)
  # The frames are timed: without the sanitizer's quarantine and allocation fill, a freed
  # block is reused at once, so the GL driver's per-frame allocations stop touching fresh
  # pages (up to 90 ms of a frame's processor time on a loaded runner, none of it the
  # engine's). Use-after-free detection stays whole in every other test.
  # For the same reason it has the machine to itself: the other GL and desktop tests beside
  # it evict its caches and take the rasteriser's cores, which its frames' processor time
  # would count.
  set_tests_properties(visualizer_flat_hostile_test PROPERTIES ENVIRONMENT "${_flat_gl_env}"
    ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_append::detect_leaks=0:quarantine_size_mb=0:max_malloc_fill_size=0"
    LABELS "gl" RUN_SERIAL TRUE)
endif()
