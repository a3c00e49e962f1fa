# Two rooms in network namespaces the test creates (skipped with 77 without root), each a
# session on a self-clocked virtual device that records when each block was due: the remote
# room's output against the local room's on the host's one clock, and the local room's
# output against its music while the remote room is added and removed.
vorlind_test(session_rooms_test
  SOURCES session_rooms_test.cpp
  LIBS engine_session platform_linux engine_foundation
  TIMEOUT 240)
if(TARGET session_rooms_test)
  set_tests_properties(session_rooms_test PROPERTIES SKIP_RETURN_CODE 77)
  # A room's process on a clock of its own.
  target_compile_definitions(session_rooms_test PRIVATE
    VORLIND_CLOCK_SHIM="$<TARGET_FILE:vorlind_clock_shim>")
endif()
