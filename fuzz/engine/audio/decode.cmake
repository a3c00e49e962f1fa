vorlind_fuzzer(decode_fuzz
  SOURCES decode_fuzz.cpp
  LIBS engine_audio)
vorlind_fuzzer(mp3_info_tag_fuzzer
  SOURCES mp3_info_tag_fuzzer.cpp
  LIBS engine_audio
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/mp3_info_tag_fuzzer)
