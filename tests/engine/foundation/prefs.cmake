# Tests of the preference store, its typed getters and the schema of known preferences.
vorlind_test(known_prefs_test
  SOURCES known_prefs_table_test.cpp known_prefs_check_test.cpp
  LIBS engine_foundation)

vorlind_test(prefs_test
  SOURCES prefs_store_test.cpp prefs_getters_test.cpp
  LIBS engine_foundation)

vorlind_test(prefs_threads_test
  SOURCES prefs_threads_test.cpp
  LIBS engine_foundation
  TSAN)
