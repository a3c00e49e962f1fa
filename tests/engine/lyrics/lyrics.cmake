# Lyrics: stream ranking, Plex lyrics JSON and LRC, line lookup, as tables.
vorlind_test(lyrics_parse_test SOURCES lyrics_parse_test.cpp LIBS engine_lyrics)
# The lyrics controller's states and publications, with fetches held by the test and
# through the Plex client against the stand-in (404 fallback, stale results, destruction).
vorlind_test(lyrics_controller_test
  SOURCES lyrics_controller_test.cpp
  LIBS engine_lyrics engine_plex plex_browser_test_support
  TSAN)
