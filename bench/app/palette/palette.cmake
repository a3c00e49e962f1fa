# Colour extraction and art decoding at the size the app asks the transcoder for.
vorlind_benchmark(palette_bench SOURCES palette_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/app/support/test_images.cpp
  LIBS app_palette app_models deps::stb)
