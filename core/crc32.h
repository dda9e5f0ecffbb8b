#pragma once
#include <cstddef>
#include <cstdint>

namespace kyr::core {

// zlib's CRC-32 (start value 0), continued over several calls by passing the previous value.
uint32_t Crc32(const void* data, size_t bytes, uint32_t previous = 0);

}  // namespace kyr::core
