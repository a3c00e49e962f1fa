# Paging of the server-backed queue: its window and wrap arithmetic as tables, and the
# delayed refreshes, wrap slices and server edits against the stand-in's play queues.
vorlind_test(plex_queue_paging_rules_test SOURCES plex_queue_paging_rules_test.cpp LIBS engine_plex)
vorlind_test(plex_queue_paging_test SOURCES plex_queue_paging_test.cpp LIBS engine_plex plex_browser_test_support TSAN)
