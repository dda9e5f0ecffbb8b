# Test stand-in for the System Information program: the report tests point the registry's
# msinfo32 path at it (it writes a sample .nfo, a text report, or hangs).
add_executable(msinfo_standin tests/fixtures/msinfo_standin/main.cpp)
target_link_options(msinfo_standin PRIVATE -municode)
if(TARGET result_tests)
  add_dependencies(result_tests msinfo_standin)
endif()
