# The play history: its line format, loading, syncing pages from a browser, ranking.
vorlind_test(play_history_test SOURCES play_history_test.cpp LIBS engine_state TSAN)
