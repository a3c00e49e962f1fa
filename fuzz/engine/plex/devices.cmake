# Device lists from the account service and from the saved devices.json.
vorlind_fuzzer(devices_fuzzer
  SOURCES devices_fuzzer.cpp
  LIBS engine_plex
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/devices_fuzzer)
