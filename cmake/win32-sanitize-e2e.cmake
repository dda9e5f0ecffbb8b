# Sanitized collections of the demo case end to end: /sanitize and /csanitize under Wine.
add_test(NAME sanitize_cli
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/sanitize_cli.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/..)
set_tests_properties(sanitize_cli PROPERTIES TIMEOUT 600)
