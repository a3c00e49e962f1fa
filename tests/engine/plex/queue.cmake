# The server-backed play queue: the stream decision of its items.
vorlind_test(stream_decision_test SOURCES stream_decision_test.cpp LIBS engine_plex plex_browser_test_support engine_audio_decode)
vorlind_test(plex_queue_parse_test SOURCES plex_queue_parse_test.cpp LIBS engine_plex)
vorlind_test(plex_queue_load_test SOURCES plex_queue_load_test.cpp LIBS engine_plex plex_browser_test_support TSAN)
