# Push and pull of one preference against the cloud preference stand-in over TLS.
vorlind_test(cloud_prefs_sync_test SOURCES cloud_prefs_sync_test.cpp LIBS engine_state)
