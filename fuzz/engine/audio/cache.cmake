# The disk cache's records as a damaged cache folder may hold them.
vorlind_fuzzer(cache_meta_fuzzer
  SOURCES cache_meta_fuzzer.cpp
  LIBS engine_audio_cache
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/cache_meta_fuzzer)
