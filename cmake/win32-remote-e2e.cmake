# The remote collection end to end (tests/e2e/remote_run.sh): job kind 1 against a machine played
# on this one, the real client started there, and the progress file of a /type 1 run read back.
add_executable(remote_e2e tests/e2e/remote_tool.cpp)
target_link_libraries(remote_e2e PRIVATE kyrremote)
target_link_options(remote_e2e PRIVATE -municode)

add_test(NAME remote_e2e
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/remote_run.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/..)
set_tests_properties(remote_e2e PROPERTIES TIMEOUT 600)
