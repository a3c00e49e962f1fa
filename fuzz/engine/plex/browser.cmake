# Server replies as the Plex client parses them, and outside paths as it checks them.
vorlind_fuzzer(browse_parse_fuzzer SOURCES browse_parse_fuzzer.cpp LIBS engine_plex)
