# Benchmark of the masking engine on the build machine (scripts/bench-sanitize).
add_executable(sanitize_bench ${CMAKE_SOURCE_DIR}/tools/bench/sanitize_bench.cpp)
target_link_libraries(sanitize_bench PRIVATE kyrcore)
