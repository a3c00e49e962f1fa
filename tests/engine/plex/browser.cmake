# The Plex server client: records and parsing, requests against the stand-in's Plex server module.
vorlind_test(url_encode_test SOURCES url_encode_test.cpp LIBS engine_plex)
vorlind_test(browse_parse_test SOURCES browse_parse_test.cpp browser_test_support.cpp LIBS engine_plex)
vorlind_test(browser_requests_test SOURCES browser_requests_test.cpp browser_test_support.cpp LIBS engine_plex TSAN)
vorlind_test(browser_async_test SOURCES browser_async_test.cpp browser_test_support.cpp LIBS engine_plex TSAN)
vorlind_test(stream_url_test SOURCES stream_url_test.cpp browser_test_support.cpp LIBS engine_plex engine_audio_decode TSAN)
