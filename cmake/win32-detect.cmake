# Product detection's test components: a stand-in for the vendor's product property component
# (an in-process COM server) and for its scanner library, signed by a test chain that
# tests/fixtures/signing/sign-fixtures.sh makes (openssl and osslsigncode). Only the test
# programs accept the test root (tests/products/accepted_signers_for_tests.cpp).
add_library(vdprops_fixture SHARED tests/fixtures/vdprops/vdprops.cpp)
set_target_properties(vdprops_fixture PROPERTIES PREFIX "" OUTPUT_NAME vdprops)
target_link_options(vdprops_fixture PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--kill-at)
target_link_libraries(vdprops_fixture PRIVATE ole32 oleaut32 uuid)

add_library(vdscan_fixture SHARED tests/fixtures/vdscan/vdscan.c tests/fixtures/vdscan/vdscan.rc)
set_target_properties(vdscan_fixture PROPERTIES PREFIX "" OUTPUT_NAME vdscan32)
target_link_options(vdscan_fixture PRIVATE -static-libgcc -Wl,--kill-at)

set(KYR_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
add_custom_command(OUTPUT ${KYR_SIGNING_DIR}/vdprops-signed.dll
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fixtures/signing/sign-fixtures.sh ${KYR_SIGNING_DIR}
          $<TARGET_FILE:vdprops_fixture> $<TARGET_FILE:vdscan_fixture>
  DEPENDS vdprops_fixture vdscan_fixture ${CMAKE_SOURCE_DIR}/tests/fixtures/signing/sign-fixtures.sh
          ${CMAKE_SOURCE_DIR}/tests/fixtures/signing/timestamp_server.py
  COMMENT "Signing the test components with the test chain")
add_custom_target(signed_fixtures ALL DEPENDS ${KYR_SIGNING_DIR}/vdprops-signed.dll)
if(TARGET products_tests)
  add_dependencies(products_tests signed_fixtures)
  target_compile_definitions(products_tests PRIVATE KYR_SIGNING_DIR="Z:${KYR_SIGNING_DIR}")
endif()

# Detection end to end: products planted in the prefix, the demo case's client run without /prods.
add_test(NAME detect_cli
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/detect_cli.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/..)
set_tests_properties(detect_cli PROPERTIES TIMEOUT 600)
