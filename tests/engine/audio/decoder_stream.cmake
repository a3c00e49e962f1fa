# The decoder stream over generated files, and the stream-building rules the controller uses.
vorlind_test(decoder_stream_test
  SOURCES decoder_stream_test.cpp
  LIBS engine_audio engine_foundation
  TSAN)

# The decoder stream over a streaming source against the loopback stand-in.
vorlind_test(decoder_stream_network_test
  SOURCES decoder_stream_network_test.cpp pipeline_fixtures.cpp decode_fixtures.cpp
  LIBS engine_audio engine_foundation
  TSAN)
