vorlind_test(decode_test
  SOURCES decode_ffmpeg_test.cpp decode_components_test.cpp decode_fixtures.cpp
  LIBS engine_audio)
vorlind_test(resample_test
  SOURCES resample_test.cpp
  LIBS engine_audio)
vorlind_test(source_file_test
  SOURCES source_file_test.cpp
  LIBS engine_audio)
vorlind_test(widening_dsd_test
  SOURCES widening_dsd_test.cpp
  LIBS engine_audio)
vorlind_test(decode_chain_test
  SOURCES decode_chain_test.cpp decode_fixtures.cpp
  LIBS engine_audio
  TSAN)
