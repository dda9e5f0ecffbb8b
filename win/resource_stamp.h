#pragma once
// Writes a client data store into a program file as its RCDATA resource, the way the client finds
// it again (FindResourceW with the store name, any language).
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kyr {

// Adds or replaces the RCDATA resource `resourceName` (language neutral) of programPath with the
// given bytes (a gzip stream for a client data store). The file's other resources are kept. Any
// data appended after the image (a data block with its trailer) does not survive the rewrite:
// stamp first, append afterwards. On failure returns false and, if asked, the reason.
bool StampStoreResource(const std::wstring& programPath, const std::vector<uint8_t>& storeGzBytes,
                        std::wstring* error = nullptr, const wchar_t* resourceName = nullptr);

}  // namespace kyr
