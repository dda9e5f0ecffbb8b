#pragma once
// Byte helpers shared by the Windows test programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

// The lines of a text whose every line ends in CRLF (a line without one fails the test).
inline std::vector<std::string> CrlfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "every line ends in CRLF";
        if (end == std::string::npos) break;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

}  // namespace kyr::test
