# The values the host polls, against a real engine playing from the server stand-in on the
# virtual device: queue views, stream cache, lyrics, ratings, format settings.
vorlind_test(engine_flat_now_playing_test
  SOURCES flat_now_playing_test.cpp
  LIBS engine_flat platform_linux engine_foundation TSAN TIMEOUT 300)

# Every function of the header, by address, in a C program: one declared and defined nowhere
# fails this link.
if(VORLIND_MODE STREQUAL "asan" OR VORLIND_MODE STREQUAL "tsan")
  set(_flat_header ${PROJECT_SOURCE_DIR}/engine/flat/brisken_flat.h)
  set(_flat_table ${CMAKE_CURRENT_BINARY_DIR}/flat_link_check_table.c)
  set(_flat_lister ${CMAKE_CURRENT_SOURCE_DIR}/tools/list_flat_functions.cmake)
  add_custom_command(OUTPUT ${_flat_table}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${_flat_header} -DOUTPUT=${_flat_table}
      -P ${_flat_lister}
    DEPENDS ${_flat_header} ${_flat_lister} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Listing the flat header's functions")
  add_executable(engine_flat_c_link_check c_link_check_main.c ${_flat_table})
  set_source_files_properties(c_link_check_main.c ${_flat_table} PROPERTIES LANGUAGE C)
  set_target_properties(engine_flat_c_link_check PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF LINKER_LANGUAGE CXX)
  target_link_libraries(engine_flat_c_link_check PRIVATE engine_flat platform_linux Threads::Threads)
  add_test(NAME engine_flat_c_link_check COMMAND engine_flat_c_link_check)
endif()
