# The decoder stream over generated files, and the stream-building rules the controller uses.
vorlind_test(decoder_stream_test
  SOURCES decoder_stream_test.cpp
  LIBS engine_audio engine_foundation
  TSAN)
