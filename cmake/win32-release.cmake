# The client program as customers download it: optimised like the rest of the build, stripped,
# its symbols in WebKYRClient.exe.debug beside it (scripts/package-case and prepare-download
# take the stripped program).
include(${CMAKE_SOURCE_DIR}/cmake/strip-symbols.cmake)
kyr_strip_keeping_symbols(WebKYRClient)
