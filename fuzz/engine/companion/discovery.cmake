# Datagrams that reach the discovery port and other players' answers to a search.
vorlind_fuzzer(companion_discovery_fuzzer
  SOURCES companion_discovery_fuzzer.cpp
  LIBS engine_companion
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/discovery_seeds)
# Equaliser band lists of the sink and equaliser routes, and byte sizes of preferences.
vorlind_fuzzer(companion_bands_fuzzer
  SOURCES companion_bands_fuzzer.cpp
  LIBS engine_companion
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/bands_seeds)
vorlind_fuzzer(companion_byte_size_fuzzer
  SOURCES companion_byte_size_fuzzer.cpp
  LIBS engine_companion
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/byte_size_seeds)
