# Test fixture: a stand-in for the launcher program, found at start-up by its version resource.
add_executable(extractor_standin WIN32 tests/fixtures/extractor/main.c tests/fixtures/extractor/extractor.rc)
if(TARGET collect_tests)
  add_dependencies(collect_tests extractor_standin)
endif()
