# Benchmark of the custom-expression sanitization pass (tools/bench/custom_sanitize_bench.cpp).
add_executable(custom_sanitize_bench tools/bench/custom_sanitize_bench.cpp)
target_link_libraries(custom_sanitize_bench PRIVATE kyrclient)
target_link_options(custom_sanitize_bench PRIVATE -municode)
