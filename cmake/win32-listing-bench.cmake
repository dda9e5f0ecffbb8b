# Benchmark of the directory listing against a plain Win32 walk (scripts/bench-listing).
add_executable(listing_bench ${CMAKE_SOURCE_DIR}/tools/bench/listing_bench.cpp)
target_link_libraries(listing_bench PRIVATE kyrclient)
target_link_options(listing_bench PRIVATE -municode)
