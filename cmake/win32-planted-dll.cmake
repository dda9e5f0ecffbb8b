# DLLs planted beside the programs under system DLL names are never loaded, end to end under
# Wine (tests/e2e/planted_dll.sh). The marker DLL leaves a file beside itself when a process
# loads it; its 64-bit twin is built by cmake/win64.cmake.
add_library(planted_marker32 SHARED tests/fixtures/planted_dll/marker.c)
set_target_properties(planted_marker32 PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_options(planted_marker32 PRIVATE -nostdlib -Wl,--entry,_DllMain@12)
target_link_libraries(planted_marker32 PRIVATE kernel32)

add_test(NAME planted_dll
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/planted_dll.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/..)
set_tests_properties(planted_dll PROPERTIES TIMEOUT 600)

# The DLL loader's tests look for the message module beside app_tests.exe.
if(TARGET app_tests AND TARGET eventmsg)
  add_dependencies(app_tests eventmsg)
endif()
