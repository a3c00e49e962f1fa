# The preloaded clock shim (clock_shim.c) that runs a test's or a benchmark's process on a
# clock of its own. Without sanitizers, so that any process can preload it.
if(NOT TARGET vorlind_clock_shim)
  add_library(vorlind_clock_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/clock_shim.c)
  target_compile_options(vorlind_clock_shim PRIVATE -fno-sanitize=all -O2)
  target_link_options(vorlind_clock_shim PRIVATE -fno-sanitize=all)
  target_link_libraries(vorlind_clock_shim PRIVATE ${CMAKE_DL_LIBS})
endif()
