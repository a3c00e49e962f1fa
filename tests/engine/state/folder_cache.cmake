# The key-per-file folder cache: index, reconciliation with the disk, pruning, key checks.
vorlind_test(hash_dir_cache_test SOURCES hash_dir_cache_test.cpp LIBS engine_state TSAN)
