/*
 * Feeds zlib's crc32 slices of at most 2^30 bytes, because its length parameter is a 32-bit uInt.
 * The value carries across slices, so the result matches a single pass.
 */
#include "core/crc32.h"

#include <zlib.h>

namespace kyr::core {

uint32_t Crc32(const void* data, size_t bytes, uint32_t previous) {
    const auto* p = static_cast<const Bytef*>(data);
    uLong crc = previous;
    while (bytes > 0) {
        uInt chunk = bytes > 0x40000000u ? 0x40000000u : static_cast<uInt>(bytes);
        crc = ::crc32(crc, p, chunk);
        p += chunk;
        bytes -= chunk;
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace kyr::core
