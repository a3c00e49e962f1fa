# Two sessions in network namespaces the test creates (skipped with 77 without root): the
# source's mesh sends what it plays to the sink session, whose receiver plays it on its
# virtual device, for each sink set; and the mesh start's retry on network changes.
vorlind_test(session_mesh_test
  SOURCES session_mesh_test.cpp
  LIBS engine_session platform_linux engine_foundation
  TSAN)
if(TARGET session_mesh_test)
  set_tests_properties(session_mesh_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
