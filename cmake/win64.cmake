# 64-bit Windows build: only the companion programs that must run in the 64-bit view.
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static -static-libgcc -static-libstdc++ -municode")
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
file(GLOB RESOLVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/resolver/*.cpp)
add_executable(Vd64BitResolver ${RESOLVER_SOURCES})
target_include_directories(Vd64BitResolver PRIVATE ${CMAKE_SOURCE_DIR})
