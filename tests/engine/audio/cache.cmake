# Disk audio cache, streaming sources and pre-caching.
vorlind_test(cache_store_test
  SOURCES cache_manager_test.cpp cache_stats_test.cpp
  LIBS engine_audio TSAN)
vorlind_test(cache_disk_source_test
  SOURCES cache_disk_source_test.cpp ../foundation/http_test_util.cpp
  LIBS engine_audio TSAN)
vorlind_test(read_ahead_test
  SOURCES read_ahead_test.cpp ../foundation/http_test_util.cpp
  LIBS engine_audio TSAN)
vorlind_test(streaming_source_test
  SOURCES streaming_source_test.cpp ../foundation/http_test_util.cpp
  LIBS engine_audio TSAN)
vorlind_test(http_source_test
  SOURCES http_source_test.cpp ../foundation/http_test_util.cpp
  LIBS engine_audio)
vorlind_test(precache_test
  SOURCES precache_test.cpp ../foundation/http_test_util.cpp
  LIBS engine_audio TSAN)
vorlind_test(cache_reply_rules_test
  SOURCES cache_reply_rules_test.cpp
  LIBS engine_audio)
