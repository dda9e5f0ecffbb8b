// kyrvalidate <archive.tgz>: checks a result archive as the client does before it sends one
// (every FileList.csv line against its member's CRC-32, the metadata record), and prints the
// deciphered Metadata.xml and Result.xml. Exit code 0 when the archive is valid, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "result/result_validator.h"
#include "result/simple_tgz.h"
#include "win/com.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

void Print(const std::wstring& text) {
    std::string bytes = WideToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        Print(L"usage: kyrvalidate <archive.tgz>\n");
        return 2;
    }
    ScopedCoInit com;
    SetLogFileName(L"kyrvalidate.log");
    SetLogMask(kNormalLogMask);
    std::wstring archive = argv[1];

    CKYRValidator validator;
    bool valid = validator.Validate(archive);
    Print(valid ? L"archive valid: every member matches FileList.csv and the metadata record\n"
                : L"archive INVALID: " + validator.ErrorText() + L"\n");

    if (auto metadata = ReadResultMetadata(archive)) {
        Print(L"\n--- Metadata.xml (deciphered) ---\n" + metadata->ToXml() + L"\n");
    }
    std::wstring folder = TempFolder() + L"kyrvalidate-" + NewGuidString() + L"\\";
    CreateFolderChain(folder);
    CSimpleTgz reader;
    if (reader.ExtractEntry(archive, L"Result.xml", folder)) {
        if (auto text = ReadProtectedText(folder + L"Result.xml")) Print(L"\n--- Result.xml (deciphered) ---\n" + *text + L"\n");
    }
    DeleteFolderTree(folder);
    return valid ? 0 : 1;
}
