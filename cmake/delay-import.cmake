# Builds a delay-import library for one system DLL from the toolchain's ordinary import library
# (run with cmake -P by kyr_delay_import_libraries, cmake/delay-load.cmake):
#   -DNM=<nm> -DDLLTOOL=<dlltool> -DOBJCOPY=<objcopy> -DIMPORT_LIB=<libfoo.a> -DDLL=<foo.dll>
#   -DDEF=<out.def> -DOUTPUT=<out.a> [-DX86=ON]
# Every function of the import library goes into a module definition; dlltool then writes the
# same functions as delay-loaded imports, resolved at the first call through the C runtime's
# delay-load helper.
foreach(var NM DLLTOOL OBJCOPY IMPORT_LIB DLL DEF OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "delay-import.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} ${IMPORT_LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "delay-import.cmake: ${NM} ${IMPORT_LIB} failed: ${errors}")
endif()

# Import slots are "__imp__Name@8" in the 32-bit libraries and "__imp_Name" in the 64-bit ones.
string(REGEX MATCHALL "[ \t]I __imp_[^\r\n]+" slots "${symbols}")
set(exports "")
foreach(slot ${slots})
  string(REGEX REPLACE "^[ \t]I __imp_" "" name "${slot}")
  if(X86)
    string(REGEX REPLACE "^_" "" name "${name}")
  endif()
  list(APPEND exports "${name}")
endforeach()
list(REMOVE_DUPLICATES exports)
list(SORT exports)
list(LENGTH exports count)
if(count EQUAL 0)
  message(FATAL_ERROR "delay-import.cmake: no functions in ${IMPORT_LIB}")
endif()
list(JOIN exports "\n" lines)
file(WRITE ${DEF} "LIBRARY \"${DLL}\"\nEXPORTS\n${lines}\n")

# -k: the 32-bit names keep their "@n" for the linker and are imported without it, as Windows
# exports them.
set(kill_at "")
if(X86)
  set(kill_at -k)
endif()
execute_process(COMMAND ${DLLTOOL} ${kill_at} --input-def ${DEF} --dllname ${DLL} --output-delaylib ${OUTPUT}
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "delay-import.cmake: dlltool failed for ${DLL}: ${errors}")
endif()

# GNU ld drops the code section of an import-library member when only its "__imp_" slot is
# referenced (a call through a __declspec(dllimport) declaration, as the Windows headers make
# most of them): for an ordinary import that section is an unused jump stub. In a delay-import
# member it holds the thunk that the slot points at until the first call, so the slot would
# stay zero and the first call jump there. The linker recognises such a section by its code
# flag, so the thunks move to a section of the .text group without it; the linked program
# still has them in its executable .text section.
execute_process(COMMAND ${OBJCOPY} "--rename-section" ".text=.text$delay,contents,alloc,load,readonly,data" ${OUTPUT}
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "delay-import.cmake: objcopy failed for ${DLL}: ${errors}")
endif()
