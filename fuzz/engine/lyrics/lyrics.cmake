# The lyric body parsers on any text a server (or anyone posing as one) may send: LRC, and
# Plex's lyrics JSON with the lyric streams of a track's metadata.
vorlind_fuzzer(lrc_fuzzer SOURCES lrc_fuzzer.cpp LIBS engine_lyrics
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/lrc_fuzzer)
vorlind_fuzzer(lyrics_json_fuzzer SOURCES lyrics_json_fuzzer.cpp LIBS engine_lyrics
  SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/lyrics_json_fuzzer)
