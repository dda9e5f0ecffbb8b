# The load and attack generator for the support server (tools/kyrload), used by scripts/soak.
add_executable(kyrload ${CMAKE_SOURCE_DIR}/tools/kyrload/main.cpp)
target_link_libraries(kyrload PRIVATE kyrcore PkgConfig::CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# The soak's short variant (a few small uploads, kills and a full disk; no hostile run): ~20 s.
add_test(NAME server_soak_short COMMAND env KYR_NATIVE_DIR=${CMAKE_BINARY_DIR} bash ${CMAKE_SOURCE_DIR}/scripts/soak --short)
