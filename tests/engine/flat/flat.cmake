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
