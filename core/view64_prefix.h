#pragma once
// The "64" mark: a target, path or command that begins with "64" asks for the 64-bit view (of the
// file system or the registry) on 64-bit Windows.
#include <string>

namespace kyr::core {

// Removes a leading "64" and returns whether there was one.
inline bool StripView64Prefix(std::wstring& text) {
    if (text.compare(0, 2, L"64") != 0) return false;
    text.erase(0, 2);
    return true;
}

}  // namespace kyr::core
