# 32-bit Windows build: the client, its Windows-side tools and the test programs run under Wine.
set(ZLIB_INCLUDE_DIR /usr/i686-w64-mingw32/include CACHE PATH "" FORCE)
# The static archive, not libz.dll.a: the client must not import zlib1.dll.
set(ZLIB_LIBRARY /usr/i686-w64-mingw32/lib/libz.a CACHE FILEPATH "" FORCE)

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
add_compile_options(-Wall -Wextra -Wno-unknown-pragmas -Wno-cast-function-type)
set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} -static -static-libgcc -static-libstdc++")
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} --codepage=65001")

add_library(kyrcore STATIC ${CORE_SOURCES})
target_include_directories(kyrcore PUBLIC ${CMAKE_SOURCE_DIR} ${ZLIB_INCLUDE_DIR})
target_link_libraries(kyrcore PUBLIC ${ZLIB_LIBRARY})

# System DLLs: the known DLLs are imported at load time, every other one is delay-loaded from
# the system folder (cmake/delay-load.cmake); uuid and wbemuuid only hold interface identifiers.
include(${CMAKE_SOURCE_DIR}/cmake/delay-load.cmake)
kyr_delay_import_libraries(KYR_DELAY_LOADED_LIBS imagehlp comctl32 version psapi wininet crypt32 wintrust
    setupapi rpcrt4 wtsapi32 mpr netapi32 userenv ws2_32)
set(KYR_SYSTEM_LIBS ${KYR_LOAD_TIME_SYSTEM_LIBS} uuid wbemuuid)

# One static library per folder; each links only the layers below it:
#   core < win < base < {collect, result, net, remote, products} < app < ui
# (tests/layers/check_includes.sh checks the same order over the includes).
function(kyr_folder_library name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/app/main.cpp)
  add_library(${name} STATIC ${sources})
endfunction()

kyr_folder_library(kyrwin win)
target_link_libraries(kyrwin PUBLIC kyrcore ${KYR_SYSTEM_LIBS})
kyr_use_delay_load(kyrwin ${KYR_DELAY_LOADED_LIBS})

kyr_folder_library(kyrbase base)
target_link_libraries(kyrbase PUBLIC kyrwin)

kyr_folder_library(kyrcollect collect)
kyr_folder_library(kyrresult result)
kyr_folder_library(kyrnet net)
kyr_folder_library(kyrremote remote)
kyr_folder_library(kyrproducts products)
foreach(subsystem kyrcollect kyrresult kyrnet kyrremote kyrproducts)
  target_link_libraries(${subsystem} PUBLIC kyrbase)
endforeach()

kyr_folder_library(kyrapp app)
target_link_libraries(kyrapp PUBLIC kyrcollect kyrresult kyrnet kyrremote kyrproducts kyrbase)

kyr_folder_library(kyrui ui)
target_link_libraries(kyrui PUBLIC kyrapp kyrbase)

# Custom sanitization compiles its expressions with Boost.Regex (header-only). The mingw compilers
# do not search /usr/include, and adding all of it would mix the host's C headers in: only the
# boost folder is made visible, through a link in the build tree, and only to the file that uses it.
set(KYR_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${KYR_BOOST_INCLUDE}/boost)
  file(MAKE_DIRECTORY ${KYR_BOOST_INCLUDE})
  file(CREATE_LINK /usr/include/boost ${KYR_BOOST_INCLUDE}/boost SYMBOLIC)
endif()
set_property(SOURCE ${CMAKE_SOURCE_DIR}/result/custom_sanitization.cpp APPEND PROPERTY
  COMPILE_OPTIONS -isystem ${KYR_BOOST_INCLUDE})

# The whole client but the entry point, for the tools and benchmarks that use several layers.
add_library(kyrclient INTERFACE)
target_link_libraries(kyrclient INTERFACE kyrui kyrapp kyrcollect kyrresult kyrnet kyrremote kyrproducts
    kyrbase kyrwin)

add_executable(WebKYRClient WIN32 app/main.cpp app/WebKYRClient.rc ui/wizard.rc)
target_link_libraries(WebKYRClient PRIVATE kyrui kyrapp)
target_link_options(WebKYRClient PRIVATE -municode)

# Stamps a client data store into a program file as its RCDATA resource.
add_executable(kyrstamp tools/kyrstamp/main.cpp)
target_link_libraries(kyrstamp PRIVATE kyrclient)
target_link_options(kyrstamp PRIVATE -municode)

# Test programs, one per subsystem, each run as one Wine process.
add_gtest_library()
file(TO_NATIVE_PATH "${CMAKE_SOURCE_DIR}" KYR_SOURCE_DIR_NATIVE)
# Each links the library of its folder (tests/base also covers win/).
set(KYR_SUITE_LIBRARY_core kyrbase)
set(KYR_SUITE_LIBRARY_base kyrbase)
foreach(suite app collect result products net remote)
  set(KYR_SUITE_LIBRARY_${suite} kyr${suite})
endforeach()
# Uploads take their archive check and packer from app/, as in the program.
list(APPEND KYR_SUITE_LIBRARY_collect kyrapp)
list(APPEND KYR_SUITE_LIBRARY_net kyrapp)
foreach(suite core base app collect result products net remote)
  file(GLOB SUITE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${suite}/*.cpp)
  if(SUITE_SOURCES)
    add_executable(${suite}_tests ${SUITE_SOURCES} tests/win_test_main.cpp)
    target_link_libraries(${suite}_tests PRIVATE ${KYR_SUITE_LIBRARY_${suite}} gtest)
    target_compile_definitions(${suite}_tests PRIVATE KYR_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}")
    add_test(NAME ${suite}_wine COMMAND ${suite}_tests)
    set_tests_properties(${suite}_wine PROPERTIES TIMEOUT 900)
  endif()
endforeach()

# The wizard's windows, driven by messages; needs an X server, so it runs under xvfb-run.
file(GLOB UI_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/ui/*.cpp)
if(UI_TEST_SOURCES)
  add_executable(ui_tests ${UI_TEST_SOURCES} tests/win_test_main.cpp ui/wizard.rc)
  target_link_libraries(ui_tests PRIVATE kyrui gtest)
  target_compile_definitions(ui_tests PRIVATE KYR_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}")
  add_test(NAME ui_wine COMMAND xvfb-run -a -s "-screen 0 1024x768x24" wine $<TARGET_FILE:ui_tests>)
  set_tests_properties(ui_wine PROPERTIES TIMEOUT 600)
endif()

# The client program end to end: packaged with a case, run from the command line under Wine.
add_test(NAME client_cli
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/client_cli.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/..)
set_tests_properties(client_cli PROPERTIES TIMEOUT 600)

# Test fixture: a small program with a version resource, for the file-version collector.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/fixtures/versioned/versioned.rc)
  add_executable(versioned_fixture WIN32 tests/fixtures/versioned/main.c tests/fixtures/versioned/versioned.rc)
  add_dependencies(collect_tests versioned_fixture)
endif()

# Benchmark of the archive writer (scripts/bench-archive).
add_executable(tgz_bench tools/bench/tgz_bench.cpp)
target_link_libraries(tgz_bench PRIVATE kyrclient)
target_link_options(tgz_bench PRIVATE -municode)

# Checks a result archive as the client does before sending it (demo and end-to-end tests).
add_executable(kyrvalidate tools/kyrvalidate/main.cpp)
target_link_libraries(kyrvalidate PRIVATE kyrclient)
target_link_options(kyrvalidate PRIVATE -municode)

# Further Windows-side programs (fixtures, tools) with their own build description.
file(GLOB WIN32_EXTRA_CMAKE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/win32-*.cmake)
foreach(extra ${WIN32_EXTRA_CMAKE})
  include(${extra})
endforeach()
