# The wizard end to end under Xvfb: the packaged client started without options, driven from
# outside by tests/e2e/wizard_driver.cpp against the support server (native kyrserver).
add_executable(wizard_driver tests/e2e/wizard_driver.cpp)
target_link_libraries(wizard_driver PRIVATE wininet)
target_link_options(wizard_driver PRIVATE -municode)

add_test(NAME wizard_e2e
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/wizard_e2e.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/..)
set_tests_properties(wizard_e2e PROPERTIES TIMEOUT 900)
