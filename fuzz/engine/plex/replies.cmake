# Sign-in, identity and stream-address replies of the account service and the servers.
vorlind_fuzzer(sign_in_reply_fuzzer
  SOURCES sign_in_reply_fuzzer.cpp
  LIBS engine_plex
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/sign_in_reply_fuzzer)
vorlind_fuzzer(identity_reply_fuzzer
  SOURCES identity_reply_fuzzer.cpp
  LIBS engine_plex
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/identity_reply_fuzzer)
vorlind_fuzzer(stream_info_fuzzer
  SOURCES stream_info_fuzzer.cpp
  LIBS engine_plex
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/stream_info_fuzzer)
