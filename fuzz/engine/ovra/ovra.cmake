# Live-audio datagrams as any sender on the network may send them, to the engine's real
# receiver on loopback: validation, the source lock, format changes rebuilding ring and
# stream, the ring writes and the stream's output.
vorlind_fuzzer(ovra_packet_fuzzer SOURCES ovra_packet_fuzzer.cpp
  LIBS engine_ovra engine_foundation
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/ovra_packet_fuzzer)
