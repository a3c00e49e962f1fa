# The companion's pure rules as tables: query parsing, library URIs and container keys, the
# server choice and token check, parameter validation, and the resources and timeline XML.
vorlind_test(companion_rules_test
  SOURCES companion_rules_test.cpp
  LIBS engine_companion)
