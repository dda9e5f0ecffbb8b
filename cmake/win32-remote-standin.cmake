# Test fixture: the client a remote run starts, writing real progress records (tests/remote).
add_executable(remote_client_standin tests/fixtures/remote_client_standin/main.cpp)
target_link_libraries(remote_client_standin PRIVATE kyrremote)
target_link_options(remote_client_standin PRIVATE -municode)
if(TARGET remote_tests)
  add_dependencies(remote_tests remote_client_standin)
endif()
