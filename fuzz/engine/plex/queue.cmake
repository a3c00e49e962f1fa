# Play-queue replies as the server-backed queue applies them: loads, refreshes, wrap slices.
vorlind_fuzzer(play_queue_fuzzer SOURCES play_queue_fuzzer.cpp LIBS engine_plex)
