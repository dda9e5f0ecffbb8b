# The libFuzzer targets (fuzz/) build in a tree of their own with clang, beside this one
# ($KYR_BUILD_DIR/fuzz). This test builds them and runs each for a few seconds, so that they keep
# building and stay clean; scripts/fuzz runs them for longer.
get_filename_component(KYR_BUILD_PARENT ${CMAKE_BINARY_DIR} DIRECTORY)
add_test(NAME fuzz_smoke COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz 5)
set_tests_properties(fuzz_smoke PROPERTIES ENVIRONMENT "KYR_BUILD_DIR=${KYR_BUILD_PARENT}" TIMEOUT 1800)
