# Test stand-in for the launcher program: the self-update tests serve it as the new launcher,
# let the job replace a launcher file with it and see it started with "/wait2".
add_executable(launcher_standin tests/fixtures/launcher_standin/main.cpp)
target_link_options(launcher_standin PRIVATE -municode)
if(TARGET net_tests)
  add_dependencies(net_tests launcher_standin)
endif()
