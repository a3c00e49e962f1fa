# The play-queue model: window, navigation, edits, shuffle, cache states, observers.
vorlind_test(play_queue_test
  SOURCES play_queue_test.cpp
  LIBS engine_playback
  TSAN)
