# The audio pipeline end to end: loopback HTTP, decoding with its chain, the mixer with a
# gapless pair, the real-time mixer and a hand-pumped virtual device.
vorlind_test(pipeline_test
  SOURCES pipeline_test.cpp pipeline_fixtures.cpp decode_fixtures.cpp
  LIBS app_player engine_audio platform_linux engine_foundation
  TSAN)
# Servers that misbehave: wrong ranges, lying lengths, drops, error pages, trickles, stalls.
vorlind_test(misbehaving_server_test
  SOURCES misbehaving_server_test.cpp pipeline_fixtures.cpp decode_fixtures.cpp
  LIBS app_player engine_audio platform_linux engine_foundation
  TSAN)
