#pragma once
// MD5 (RFC 1321). Used only as the integrity check of containers whose format fixes it; it is not
// a protection against anyone who can write the container.
#include <array>
#include <cstddef>
#include <cstdint>

namespace kyr::core {

using Md5Digest = std::array<uint8_t, 16>;

class Md5 {
public:
    Md5();
    void Update(const void* data, size_t bytes);
    Md5Digest Finish();

    static Md5Digest Of(const void* data, size_t bytes);

private:
    void Block(const uint8_t* block);

    uint32_t m_state[4];
    uint64_t m_length = 0;  // bytes fed so far
    uint8_t m_buffer[64];
    size_t m_buffered = 0;
};

}  // namespace kyr::core
