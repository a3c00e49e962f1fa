# HTTP records, the blocking client, the threaded loop and the curl machinery on the engine loop.
vorlind_test(http_records_test SOURCES http_records_test.cpp LIBS engine_foundation)
vorlind_test(curl_http_client_test SOURCES curl_http_client_test.cpp http_test_util.cpp LIBS engine_foundation TSAN)
vorlind_test(curl_http_event_loop_test SOURCES curl_http_event_loop_test.cpp http_test_util.cpp LIBS engine_foundation TSAN)
vorlind_test(curl_uv_multi_test SOURCES curl_uv_multi_test.cpp http_test_util.cpp LIBS engine_foundation TSAN)
vorlind_test(http_uv_event_loop_test SOURCES http_uv_event_loop_test.cpp http_test_util.cpp LIBS engine_foundation TSAN)
# What both loops promise, as one typed test over the two.
vorlind_test(http_event_loop_contract_test SOURCES http_event_loop_contract_test.cpp http_test_util.cpp LIBS engine_foundation TSAN)
