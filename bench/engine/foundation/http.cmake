# curl transfers on the engine loop and libcurl's own against nginx on loopback.
vorlind_benchmark(curl_uv_multi_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/curl_uv_multi_bench.cpp
  LIBS engine_foundation)
