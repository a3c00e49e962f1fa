# The bounded one-file cache: insertion-order trimming, file versions, value round trips.
vorlind_test(single_file_cache_test SOURCES single_file_cache_test.cpp LIBS engine_state)
