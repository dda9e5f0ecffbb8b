// listing_bench: times the program's directory listing of a folder tree against the plainest fast
// walk of the same tree (FindFirstFileExW with FindExInfoBasic and FIND_FIRST_EX_LARGE_FETCH, one
// handle per folder, nothing kept). A measuring tool, not a test: scripts/bench-listing drives it.
//
//   listing_bench <plain|listing> <root folder>
//
// Prints one line: mode=<mode> folders=<n> seconds=<time>.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "collect/directory_listing.h"

namespace {

// The reference: depth first over every folder, counting, keeping nothing.
unsigned PlainWalk(const std::wstring& root) {
    unsigned folders = 0;
    std::vector<std::wstring> pending{root};
    WIN32_FIND_DATAW entry;
    while (!pending.empty()) {
        std::wstring path = std::move(pending.back());
        pending.pop_back();
        HANDLE find = ::FindFirstFileExW((path + L"*").c_str(), FindExInfoBasic, &entry, FindExSearchLimitToDirectories,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
            if (entry.cFileName[0] == L'.' &&
                (entry.cFileName[1] == 0 || (entry.cFileName[1] == L'.' && entry.cFileName[2] == 0)))
                continue;
            ++folders;
            pending.push_back(path + entry.cFileName + L"\\");
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    return folders;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3 || (std::wcscmp(argv[1], L"plain") != 0 && std::wcscmp(argv[1], L"listing") != 0)) {
        std::fprintf(stderr, "usage: listing_bench <plain|listing> <root folder>\n");
        return 2;
    }
    std::wstring root = argv[2];
    if (root.empty() || root.back() != L'\\') root += L'\\';

    LARGE_INTEGER frequency{}, start{}, end{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);
    unsigned folders = 0;
    if (std::wcscmp(argv[1], L"plain") == 0) {
        folders = PlainWalk(root);
    } else {
        kyr::DirectoryListing listing;
        listing.SetRootsForTesting({root});
        if (!listing.EnsureComplete(nullptr)) {
            std::fprintf(stderr, "listing_bench: the listing did not complete\n");
            return 1;
        }
        folders = listing.FolderCount();
        ::QueryPerformanceCounter(&end);
        listing.Stop();  // freeing is not part of the listing's time
    }
    if (std::wcscmp(argv[1], L"plain") == 0) ::QueryPerformanceCounter(&end);
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    std::printf("mode=%ls folders=%u seconds=%.3f\n", argv[1], folders, seconds);
    return 0;
}
