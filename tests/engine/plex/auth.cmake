# PIN sign-in, the device registry with its cache and fetches, the connection race and the
# registry's connection choice; the network tests run against the loopback stand-in.
add_library(plex_device_test_support STATIC plex_device_test_support.cpp)
target_link_libraries(plex_device_test_support PUBLIC engine_plex vorlind_test_support)
vorlind_test_code(plex_device_test_support)
vorlind_test(plex_auth_test SOURCES plex_auth_test.cpp LIBS engine_plex plex_device_test_support TSAN)
vorlind_test(plex_device_registry_test SOURCES plex_device_registry_test.cpp LIBS engine_plex plex_device_test_support)
vorlind_test(plex_device_fetch_test SOURCES plex_device_fetch_test.cpp LIBS engine_plex plex_device_test_support TSAN)
vorlind_test(connection_race_test SOURCES connection_race_test.cpp LIBS engine_plex plex_device_test_support TSAN)
vorlind_test(plex_device_connect_test SOURCES plex_device_connect_test.cpp LIBS engine_plex plex_device_test_support TSAN)
