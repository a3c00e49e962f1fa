vorlind_test(decode_test
  SOURCES decode_ffmpeg_test.cpp decode_fixtures.cpp
  LIBS engine_audio)
