# The seekprint cache on the worker pool: memory, disk, the stored analysis, then the
# server's levels through the Plex client against the stand-in, each step once.
vorlind_test(seekprint_cache_test
  SOURCES seekprint_cache_test.cpp
  LIBS engine_analysis engine_plex plex_browser_test_support engine_foundation
  TSAN)
