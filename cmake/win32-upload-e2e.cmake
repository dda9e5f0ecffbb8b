# The result upload over HTTPS against the support server (native kyrserver), end to end under
# Wine: certificate checks, chunked upload and resume. The Windows helper trusts a test authority
# in the test machine's store and runs the client's command-line upload.
add_executable(upload_e2e tests/e2e/upload_tool.cpp)
target_link_libraries(upload_e2e PRIVATE kyrclient)
target_link_options(upload_e2e PRIVATE -municode)

add_test(NAME upload_https
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/upload_https.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/..)
set_tests_properties(upload_https PROPERTIES TIMEOUT 600)
