# The wizard's dialog templates (ui/dialogs.rc) are a resource script of their own: the program's
# script in app/ may not include from ui/, so the linker merges both into the program.
target_sources(WebKYRClient PRIVATE ${CMAKE_SOURCE_DIR}/ui/dialogs.rc)

# The dialogs' tests open the real dialogs and drive them by window messages, so they need a
# display: tests/ui/dialogs/run_under_xvfb.sh gives them one when the test runner has none.
file(GLOB UI_DIALOG_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/ui/dialogs/*.cpp)
add_executable(ui_dialogs_tests ${UI_DIALOG_TEST_SOURCES} tests/win_test_main.cpp ui/dialogs.rc)
target_link_libraries(ui_dialogs_tests PRIVATE kyrui gtest)
target_compile_definitions(ui_dialogs_tests PRIVATE KYR_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}")
add_test(NAME ui_dialogs_wine
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ui/dialogs/run_under_xvfb.sh ${CMAKE_SOURCE_DIR}
          $<TARGET_FILE:ui_dialogs_tests>)
set_tests_properties(ui_dialogs_wine PROPERTIES TIMEOUT 600)

# Opens one dialog with the demo case's texts, for scripts/screenshots-dialogs.
add_executable(kyrdialogs WIN32 tools/dialog_preview/main.cpp tools/dialog_preview/preview.rc ui/dialogs.rc)
target_link_libraries(kyrdialogs PRIVATE kyrui)
target_link_options(kyrdialogs PRIVATE -municode)
