# Text from outside the process: the token redactors over any text, preferences.json as any
# file may hold it.
vorlind_fuzzer(redact_fuzzer
  SOURCES redact_fuzzer.cpp
  LIBS engine_foundation
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/redact_fuzzer)
vorlind_fuzzer(preferences_fuzzer
  SOURCES preferences_fuzzer.cpp
  LIBS engine_foundation
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/preferences_fuzzer)
