#pragma once
// Byte helpers shared by the Windows test programs.
#include <cstdint>
#include <string>

#include "win/fs.h"

namespace kyr::test {

// A file's bytes; empty when it cannot be read.
inline std::string ReadAll(const std::wstring& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Bytes that gzip cannot shrink, the same for the same seed.
inline std::string Noise(size_t bytes, uint32_t seed) {
    std::string out(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = static_cast<char>(seed >> 24);
    }
    return out;
}

}  // namespace kyr::test
