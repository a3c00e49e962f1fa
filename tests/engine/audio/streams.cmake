vorlind_test(stream_test SOURCES stream_test.cpp TSAN)
