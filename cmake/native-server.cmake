# The support server (server/) and its tests (tests/server/). Debian's cpp-httplib is a compiled
# library: its pkg-config flags carry the feature switches its binary was built with.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# PostgreSQL's client library, for a state database that several server instances share.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Threads REQUIRED)

file(GLOB KYRSERVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/server/*.cpp)
list(REMOVE_ITEM KYRSERVER_SOURCES ${CMAKE_SOURCE_DIR}/server/main.cpp)
add_library(kyrserverlib STATIC ${KYRSERVER_SOURCES})
target_link_libraries(kyrserverlib PUBLIC kyrcore PkgConfig::CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto SQLite::SQLite3
                      PkgConfig::LIBPQ Threads::Threads)

add_executable(kyrserver ${CMAKE_SOURCE_DIR}/server/main.cpp)
target_link_libraries(kyrserver PRIVATE kyrserverlib)

add_gtest_library()
file(GLOB SERVER_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/server/*.cpp)
if(SERVER_TEST_SOURCES)
  add_executable(server_tests ${SERVER_TEST_SOURCES})
  target_link_libraries(server_tests PRIVATE kyrserverlib gtest gtest_main)
  target_compile_definitions(server_tests PRIVATE KYR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             KYRSERVER_PATH="$<TARGET_FILE:kyrserver>")
  add_dependencies(server_tests kyrserver)
  add_test(NAME server_native COMMAND server_tests)
endif()
