# 64-bit Windows build: only the companion programs that must run in the 64-bit view.
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static -static-libgcc -static-libstdc++ -municode")
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
file(GLOB RESOLVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/resolver/*.cpp)
# The resolver imports only known DLLs (kernel32, shell32 and the C runtime); the DLL loader
# keeps whatever those load later out of the temporary folder the program runs from.
add_executable(Vd64BitResolver ${RESOLVER_SOURCES} ${CMAKE_SOURCE_DIR}/win/dll_loader.cpp)
target_include_directories(Vd64BitResolver PRIVATE ${CMAKE_SOURCE_DIR})
# Test fixture: the 64-bit marker DLL of tests/e2e/planted_dll.sh (see cmake/win32-planted-dll.cmake).
add_library(planted_marker64 SHARED tests/fixtures/planted_dll/marker.c)
set_target_properties(planted_marker64 PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_options(planted_marker64 PRIVATE -nostdlib -Wl,--entry,DllMain)
target_link_libraries(planted_marker64 PRIVATE kernel32)

# The resolver travels inside the client's data store: stripped, symbols beside it.
include(${CMAKE_SOURCE_DIR}/cmake/strip-symbols.cmake)
kyr_strip_keeping_symbols(Vd64BitResolver)
