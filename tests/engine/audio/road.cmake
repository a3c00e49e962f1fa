# The audio road end to end: loopback HTTP, decoding with its chain, the mixer with a
# gapless pair, the real-time mixer and a hand-pumped virtual device.
vorlind_test(road_test
  SOURCES road_test.cpp road_fixtures.cpp decode_fixtures.cpp
  LIBS app_road engine_audio platform_linux engine_foundation
  TSAN)
