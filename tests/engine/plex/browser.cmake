# The Plex server client: records and parsing, requests against the stand-in's Plex server module.
# The client rig is compiled once for every test that uses it (here and in the later parts).
add_library(plex_browser_test_support STATIC browser_test_support.cpp)
target_link_libraries(plex_browser_test_support PUBLIC engine_plex vorlind_test_support)
vorlind_test_code(plex_browser_test_support)
vorlind_test(url_encode_test SOURCES url_encode_test.cpp LIBS engine_plex)
vorlind_test(browse_parse_test SOURCES browse_parse_test.cpp LIBS engine_plex plex_browser_test_support)
vorlind_test(browser_requests_test SOURCES browser_requests_test.cpp LIBS engine_plex plex_browser_test_support TSAN)
vorlind_test(browser_async_test SOURCES browser_async_test.cpp LIBS engine_plex plex_browser_test_support TSAN)
vorlind_test(stream_url_test SOURCES stream_url_test.cpp LIBS engine_plex plex_browser_test_support engine_audio_decode TSAN)
