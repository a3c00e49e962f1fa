# The flat interface's rules, records and string stores, as tables.
vorlind_test(engine_flat_rules_test
  SOURCES flat_rules_test.cpp
  LIBS engine_flat)

# PIN sign-in against the account stand-in: results on the host's main thread, cancel and
# destroy while a poll runs or before it starts.
vorlind_test(engine_flat_pin_auth_test
  SOURCES flat_pin_auth_test.cpp
  LIBS engine_flat TSAN)

# The handle over a running engine against the account stand-in: the null-handle table,
# creation settings, the shared preference store, token hand-over and sign-out, refusals on
# the loop and inside callbacks.
vorlind_test(engine_flat_engine_test
  SOURCES flat_engine_test.cpp
  LIBS engine_flat platform_linux engine_foundation TSAN)

# A host written in C (C11) against the header and the library only, driving the engine
# against the stand-ins; run by the test below in both sanitizer configurations.
if(VORLIND_MODE STREQUAL "asan" OR VORLIND_MODE STREQUAL "tsan")
  add_executable(engine_flat_c_host c_host_main.c)
  set_source_files_properties(c_host_main.c PROPERTIES LANGUAGE C)
  set_target_properties(engine_flat_c_host PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
    C_EXTENSIONS OFF LINKER_LANGUAGE CXX)
  target_compile_definitions(engine_flat_c_host PRIVATE _POSIX_C_SOURCE=200809L)
  target_link_libraries(engine_flat_c_host PRIVATE engine_flat platform_linux Threads::Threads)
endif()

vorlind_test(engine_flat_c_host_test
  SOURCES flat_c_host_test.cpp
  TSAN TIMEOUT 600)
if(TARGET engine_flat_c_host_test AND TARGET engine_flat_c_host)
  add_dependencies(engine_flat_c_host_test engine_flat_c_host)
  target_compile_definitions(engine_flat_c_host_test PRIVATE
    VORLIND_FLAT_C_HOST="$<TARGET_FILE:engine_flat_c_host>")
endif()

# Cloud preference pushes (background) and pulls (blocking) against the TLS stand-in.
vorlind_test(engine_flat_cloud_prefs_test
  SOURCES flat_cloud_prefs_test.cpp
  LIBS engine_flat TSAN)

# Output device, format, streaming settings and signal path through the handle.
vorlind_test(engine_flat_audio_test
  SOURCES flat_audio_test.cpp
  LIBS engine_flat platform_linux engine_foundation TSAN)

# Browse, search, hubs and their records through the handle, against a library server, a
# service server and the account stand-in: fields, room limits, text lifetimes, refusals.
vorlind_test(engine_flat_browse_test
  SOURCES flat_browse_test.cpp
  LIBS engine_flat TSAN)
