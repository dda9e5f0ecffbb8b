# Delay-loaded system DLLs for the Windows programs.
#
# A program runs from the folder it was saved to, and Windows looks there first for every DLL
# that is not a known DLL. Only DLLs that are known DLLs on every Windows the programs run on
# (7 to 11) are imported at load time; every other system DLL is linked through a delay-import
# library made here, and loaded from the system folder at its first call (win/dll_loader.cpp).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(KYR_MINGW_PREFIX x86_64-w64-mingw32)
  set(KYR_DELAY_X86 OFF)
  set(KYR_DELAY_HOOK_SYMBOL __pfnDliNotifyHook2)
else()
  set(KYR_MINGW_PREFIX i686-w64-mingw32)
  set(KYR_DELAY_X86 ON)
  set(KYR_DELAY_HOOK_SYMBOL ___pfnDliNotifyHook2)
endif()
find_program(KYR_DLLTOOL NAMES ${KYR_MINGW_PREFIX}-dlltool REQUIRED)
find_program(KYR_NM NAMES ${KYR_MINGW_PREFIX}-nm REQUIRED)
find_program(KYR_OBJCOPY NAMES ${KYR_MINGW_PREFIX}-objcopy REQUIRED)

# Known DLLs on Windows 7 to 11, the only system DLLs the programs import at load time (msvcrt,
# the C runtime, is one too). The rest of the real list is left out on purpose: it changed
# between versions, and a DLL known on one version is searched for on another.
set(KYR_LOAD_TIME_SYSTEM_LIBS kernel32 user32 gdi32 advapi32 ole32 oleaut32 shell32 shlwapi)

# kyr_delay_import_libraries(<out-var> <lib>...): the paths of delay-import libraries for the
# toolchain's lib<lib>.a, each for <lib>.dll, built in the build tree.
function(kyr_delay_import_libraries out_var)
  set(archives "")
  foreach(lib ${ARGN})
    list(FIND KYR_LOAD_TIME_SYSTEM_LIBS ${lib} known)
    if(NOT known EQUAL -1)
      message(FATAL_ERROR "${lib} is imported at load time; it needs no delay-import library")
    endif()
    find_file(KYR_IMPORT_LIB_${lib} lib${lib}.a PATHS ${CMAKE_FIND_ROOT_PATH}/lib NO_DEFAULT_PATH REQUIRED)
    set(dir ${CMAKE_BINARY_DIR}/delay-load)
    set(archive ${dir}/lib${lib}_delay.a)
    add_custom_command(
      OUTPUT ${archive}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -DNM=${KYR_NM} -DDLLTOOL=${KYR_DLLTOOL} -DOBJCOPY=${KYR_OBJCOPY}
              -DX86=${KYR_DELAY_X86}
              -DIMPORT_LIB=${KYR_IMPORT_LIB_${lib}} -DDLL=${lib}.dll -DDEF=${dir}/${lib}.def
              -DOUTPUT=${archive} -P ${CMAKE_SOURCE_DIR}/cmake/delay-import.cmake
      DEPENDS ${KYR_IMPORT_LIB_${lib}} ${CMAKE_SOURCE_DIR}/cmake/delay-import.cmake
      VERBATIM)
    list(APPEND archives ${archive})
  endforeach()
  set(${out_var} ${archives} PARENT_SCOPE)
endfunction()

# kyr_use_delay_load(<target> <archive>...): links the delay-import libraries into a target and
# makes sure the hook that loads them from the system folder is linked in with them.
function(kyr_use_delay_load target)
  string(MAKE_C_IDENTIFIER "${target}_delay_libs" name)
  if(NOT TARGET ${name})
    add_custom_target(${name} DEPENDS ${ARGN})
  endif()
  add_dependencies(${target} ${name})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PRIVATE)
  endif()
  target_link_libraries(${target} ${scope} ${ARGN})
  target_link_options(${target} ${scope} -Wl,--undefined=${KYR_DELAY_HOOK_SYMBOL})
endfunction()
