# Test fixture: a message module (a DLL with only a message table) for the event log reader's
# tests. windmc turns the message texts into a Unicode message table and its resource script;
# the DLL lands next to result_tests.exe.
find_program(KYR_WINDMC NAMES i686-w64-mingw32-windmc windmc REQUIRED)
set(EVENTMSG_SOURCE ${CMAKE_SOURCE_DIR}/tests/fixtures/eventmsg/eventmsg.mc)
set(EVENTMSG_OUT ${CMAKE_BINARY_DIR}/eventmsg)
add_custom_command(
  OUTPUT ${EVENTMSG_OUT}/eventmsg.rc ${EVENTMSG_OUT}/MSG00409.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${EVENTMSG_OUT}
  COMMAND ${KYR_WINDMC} -U -h ${EVENTMSG_OUT} -r ${EVENTMSG_OUT} ${EVENTMSG_SOURCE}
  DEPENDS ${EVENTMSG_SOURCE}
  VERBATIM)
add_library(eventmsg SHARED tests/fixtures/eventmsg/dllmain.c ${EVENTMSG_OUT}/eventmsg.rc)
target_include_directories(eventmsg PRIVATE ${EVENTMSG_OUT})
set_target_properties(eventmsg PROPERTIES
  PREFIX ""
  OUTPUT_NAME eventmsg
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# No C runtime: the module only carries resources.
target_link_options(eventmsg PRIVATE -nostdlib -Wl,--entry,_DllMain@12)
if(TARGET result_tests)
  add_dependencies(result_tests eventmsg)
endif()
