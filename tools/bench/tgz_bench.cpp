// tgz_bench: packs a folder with the result-archive writer and says how long it took. A
// measuring tool, not a test: scripts/bench-archive drives it next to GNU tar.
//
//   tgz_bench [--crc] [--copy-first] [--always-copy] [--threads <n>] <source folder> <archive.tgz>
//
// --crc          computes each file's CRC-32 in the compress callback, as the result creator does
// --copy-first   marks every file copy-first, as results do for files outside the result folder: a
//                file nobody writes is then held against writers and read in place
// --always-copy  with --copy-first: reads every file through a temporary copy
// --threads <n>  compressing threads (default: the processors; 1: one stream on one thread)
//
// Prints one line: files=<n> bytes=<input bytes> archive=<archive bytes> threads=<n> seconds=<writer time>.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>

#include "core/crc32.h"
#include "result/simple_tgz.h"
#include "win/fs.h"
#include "win/text.h"

namespace {

class CountingCallback : public kyr::CCompressCallback {
public:
    explicit CountingCallback(bool crc) : m_crc(crc) {}

    bool BeginFile(const std::wstring&, const std::wstring&, const std::wstring&, uint64_t size, void** context) override {
        ++files;
        bytes += size;
        *context = &m_current;
        m_current = 0;
        return true;
    }
    bool Data(const uint8_t* data, size_t count, void* context) override {
        if (m_crc) *static_cast<uint32_t*>(context) = kyr::core::Crc32(data, count, *static_cast<uint32_t*>(context));
        return true;
    }
    void EndFile(const std::wstring&, const std::wstring&, uint64_t, void*) override {}
    bool RewritesFiles() const override { return false; }

    uint64_t files = 0;
    uint64_t bytes = 0;

private:
    bool m_crc;
    uint32_t m_current = 0;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool crc = false;
    bool copyFirst = false;
    bool alwaysCopy = false;
    unsigned threads = kyr::DefaultCompressionThreads();
    int arg = 1;
    for (; arg < argc && argv[arg][0] == L'-'; ++arg) {
        if (std::wcscmp(argv[arg], L"--crc") == 0) {
            crc = true;
        } else if (std::wcscmp(argv[arg], L"--copy-first") == 0) {
            copyFirst = true;
        } else if (std::wcscmp(argv[arg], L"--always-copy") == 0) {
            alwaysCopy = true;
        } else if (std::wcscmp(argv[arg], L"--threads") == 0 && arg + 1 < argc && std::iswdigit(argv[arg + 1][0])) {
            threads = static_cast<unsigned>(std::wcstoul(argv[++arg], nullptr, 10));
        } else {
            break;
        }
    }
    if (argc - arg != 2) {
        std::fprintf(stderr,
                     "usage: tgz_bench [--crc] [--copy-first] [--always-copy] [--threads <n>] <source folder> <archive.tgz>\n");
        return 2;
    }
    std::wstring folder = argv[arg];
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    const std::wstring archive = argv[arg + 1];

    LARGE_INTEGER frequency{}, start{}, end{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&start);

    kyr::CSimpleTgz writer;
    writer.SetCompressionThreads(threads);
    writer.SetAlwaysCopy(alwaysCopy);
    writer.AddFolderEntry(folder, kyr::FileNameOf(folder), copyFirst);
    CountingCallback callback(crc);
    kyr::TgzStream stream;
    const bool ok = writer.WritePendingEntries(archive, &callback, stream, true);

    ::QueryPerformanceCounter(&end);
    if (!ok) {
        std::fprintf(stderr, "tgz_bench: writing %s failed\n", kyr::WideToUtf8(archive).c_str());
        return 1;
    }
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    std::printf("files=%llu bytes=%llu archive=%llu threads=%u seconds=%.3f\n",
                static_cast<unsigned long long>(callback.files), static_cast<unsigned long long>(callback.bytes),
                static_cast<unsigned long long>(kyr::FileSize(archive).value_or(0)), threads, seconds);
    return 0;
}
