# curl transfers on the engine loop against the loopback stand-in. The stand-in helper is
# compiled in directly, since the test-support library exists only in the test modes.
vorlind_benchmark(curl_uv_multi_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/curl_uv_multi_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/standin.cpp
  LIBS engine_foundation nlohmann_json::nlohmann_json)
