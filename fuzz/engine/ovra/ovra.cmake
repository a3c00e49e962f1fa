# Live-audio datagrams as any sender on the network may send them: the validators, every
# accessor, sample decoding and the metadata records.
vorlind_fuzzer(ovra_packet_fuzzer SOURCES ovra_packet_fuzzer.cpp LIBS engine_ovra
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/ovra_packet_fuzzer)
