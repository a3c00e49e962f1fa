# The disk cache's records as a damaged cache folder may hold them.
vorlind_fuzzer(cache_meta_fuzzer
  SOURCES cache_meta_fuzzer.cpp
  LIBS engine_audio_cache
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/cache_meta_fuzzer)
# Reply headers of the streaming cache's downloads: Content-Range and the verdict on a reply.
vorlind_fuzzer(content_range_fuzz
  SOURCES content_range_fuzz.cpp
  LIBS engine_audio
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/content_range_seeds)
