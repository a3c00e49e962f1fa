vorlind_fuzzer(decode_fuzz
  SOURCES decode_fuzz.cpp
  LIBS engine_audio)
