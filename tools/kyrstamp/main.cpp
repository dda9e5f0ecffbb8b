// kyrstamp: writes a client data store (a gzip stream made by "kyrstore pack") into a copy of the
// client program as its RCDATA resource. Runs on Windows (or under Wine).
//
//   kyrstamp <program.exe> <store.gz>
//
// A data block appended to the program (kyrstore embed-config) does not survive the stamp:
// stamp first, embed afterwards.
#include <windows.h>

#include <cstdio>
#include <string>

#include "core/client_store.h"
#include "win/fs.h"
#include "win/resource_stamp.h"
#include "win/text.h"

namespace {

void PrintError(const std::wstring& text) { std::fprintf(stderr, "kyrstamp: %s\n", kyr::WideToUtf8(text).c_str()); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: kyrstamp <program.exe> <store.gz>\n"
                     "Writes the store into the program as its RCDATA resource\n"
                     "{88A41E31-9C18-4471-9C2D-AC728A17B054}, replacing an earlier one.\n");
        return 2;
    }
    const std::wstring program = argv[1];
    const std::wstring storePath = argv[2];
    if (!kyr::FileExists(program)) {
        PrintError(L"no such program file: " + program);
        return 1;
    }
    std::optional<std::vector<uint8_t>> store = kyr::ReadWholeFile(storePath);
    if (!store) {
        PrintError(L"cannot read " + storePath + L": " + kyr::Win32ErrorText(::GetLastError()));
        return 1;
    }
    // The client only accepts a gzip stream that holds a valid store: check before stamping.
    std::vector<uint8_t> image;
    std::vector<kyr::core::StoreEntry> entries;
    std::string reason;
    if (!kyr::core::GzipDecompress(store->data(), store->size(), image, reason) ||
        !kyr::core::ParseStoreImage(image.data(), image.size(), entries, reason)) {
        PrintError(storePath + L" is not a compressed client data store: " + kyr::Utf8ToWide(reason));
        return 1;
    }
    std::wstring error;
    if (!kyr::StampStoreResource(program, *store, &error)) {
        PrintError(error);
        return 1;
    }
    std::printf("kyrstamp: stamped %u entries (%u compressed bytes) into %s\n", static_cast<unsigned>(entries.size()),
                static_cast<unsigned>(store->size()), kyr::WideToUtf8(program).c_str());
    return 0;
}
