# Audio output: the interface, the negotiation rules, both back ends on the device layer,
# the device list and the session's output rules.
vorlind_test(output_backend_test
  SOURCES output_backend_test.cpp output_negotiation_test.cpp output_interface_test.cpp
  LIBS engine_audio platform_linux engine_foundation
  TSAN)

vorlind_test(output_deep_buffer_test
  SOURCES output_deep_buffer_test.cpp
  LIBS engine_audio platform_linux engine_foundation
  TSAN)

vorlind_test(output_devices_test
  SOURCES output_enumerator_test.cpp output_session_rules_test.cpp
  LIBS engine_audio platform_linux engine_foundation
  TSAN)
