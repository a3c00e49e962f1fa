# Every state writer: its interrupted writes swept at start; a full disk (a file system of the
# test's own, in a mount namespace of its own) reported once, nothing lost once there is room.
vorlind_test(state_writers_test SOURCES state_writers_test.cpp LIBS engine_state)
