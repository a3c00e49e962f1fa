# Member readers that accept whatever JSON type the server used.
vorlind_test(tolerant_json_test SOURCES tolerant_json_test.cpp LIBS engine_state)
