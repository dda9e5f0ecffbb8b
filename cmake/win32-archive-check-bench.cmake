# Benchmark of the result-archive check and the client's validator, run under Wine
# (tools/bench/archive_check_bench.cpp).
add_executable(archive_check_bench ${CMAKE_SOURCE_DIR}/tools/bench/archive_check_bench.cpp)
target_link_libraries(archive_check_bench PRIVATE kyrclient)
