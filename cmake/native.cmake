# Native Linux build: core/ with its tests, the case-data tools, sanitizer option.
option(KYR_SANITIZE "Build native code with address and undefined-behaviour sanitizers" OFF)
find_package(ZLIB REQUIRED)

add_compile_options(-Wall -Wextra)
if(KYR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

add_library(kyrcore STATIC ${CORE_SOURCES})
target_include_directories(kyrcore PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kyrcore PUBLIC ZLIB::ZLIB)

file(GLOB TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/kyrstore/*.cpp)
add_executable(kyrstore ${TOOL_SOURCES})
target_link_libraries(kyrstore PRIVATE kyrcore)

add_gtest_library()
file(GLOB CORE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/core/*.cpp)
add_executable(core_tests ${CORE_TEST_SOURCES})
target_link_libraries(core_tests PRIVATE kyrcore gtest gtest_main)
add_test(NAME core_native COMMAND core_tests)

# The support server and other native programs with their own build description.
file(GLOB NATIVE_EXTRA_CMAKE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/native-*.cmake)
foreach(extra ${NATIVE_EXTRA_CMAKE})
  include(${extra})
endforeach()

# The client's includes go down its layers (core < win < base < subsystems < app < ui); the
# checker runs on small trees of its own first.
add_test(NAME layers_check_selftest COMMAND bash ${CMAKE_SOURCE_DIR}/tests/layers/check_includes_test.sh)
add_test(NAME layers_includes COMMAND bash ${CMAKE_SOURCE_DIR}/tests/layers/check_includes.sh ${CMAKE_SOURCE_DIR})
