vorlind_test(stream_test SOURCES stream_test.cpp TSAN)
vorlind_test(ring_test SOURCES ring_test.cpp TSAN)
vorlind_test(timeline_test SOURCES timeline_test.cpp timeline_output_test.cpp TSAN)
