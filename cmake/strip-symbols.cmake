# Shipped programs go out stripped. Their symbols are kept beside them in <program>.debug, which
# the program names in a .gnu_debuglink section: gdb (and winedbg) find it there when a crash is
# analysed. Test programs and tools keep their debug information in place.
function(kyr_strip_keeping_symbols target)
  if(NOT CMAKE_OBJCOPY)
    message(WARNING "No objcopy: ${target} is not stripped")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE_NAME:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Stripping ${target}, symbols in $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()
