// custom_sanitize_bench: times the custom-expression pass over a generated log file. A measuring
// tool, not a test.
//
//   custom_sanitize_bench [--utf16] [--expressions n | --list "<expression>,..."] [megabytes]
//
// Writes a log of the given size (default 64 MiB) in the temporary folder, 8-bit text or UTF-16LE
// with byte-order mark, where one line in 40 holds something one of ten expressions masks, then
// runs the pass over it with those ten expressions (or the first n, or the list given). Each of
// the ten holds a word of its own, as the expressions users write for names, keys and codes
// mostly do; an expression made only of classes (say "\d{3}-\d{2}-\d{4}") is tried at every
// character and costs several times more: measure such lists with --list. Prints one line:
// bytes=<input bytes> expressions=<n> seconds=<pass time> mbps=<MiB per second>
// cpu=<processor seconds of the pass> cpu_mbps=<MiB per processor second>; on a busy machine the
// processor figure is the one that says what the pass costs.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "result/custom_sanitization.h"
#include "win/fs.h"
#include "win/text.h"

namespace {

double ProcessorSeconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

const wchar_t kExpressions[] =
    L"alpha\\d+,omega,secret\\w*,password=\\S+,badge [A-Z]{2}\\d{6}\\b,acme\\.corp,john(ny)?\\s+doe,"
    L"ssn \\d{3}-\\d{2}-\\d{4},token:[a-f0-9]{32},m\u00fcller";

const wchar_t* const kPlanted[] = {
    L"user Alpha42 logged in", L"OMEGA build", L"secret_key rotated", L"password=hunter2 accepted",
    L"badge XY123456 scanned", L"mail from ACME.corp", L"owner Johnny Doe", L"ssn 123-45-6789",
    L"token:0123456789abcdef0123456789abcdef", L"contact M\u00fcller",
};

std::wstring MakeLine(unsigned n) {
    wchar_t line[256];
    if (n % 40 == 7) {
        std::swprintf(line, 256, L"2026-12-12 19:%02u:%02u.%03u [WARN] worker-%u %ls\r\n", n / 60 % 60, n % 60, n % 1000,
                      n % 8, kPlanted[(n / 40) % 10]);
    } else {
        std::swprintf(line, 256,
                      L"2026-12-12 19:%02u:%02u.%03u [INFO] worker-%u processed request %u for client in %u ms, "
                      L"queue depth %u\r\n",
                      n / 60 % 60, n % 60, n % 1000, n % 8, n * 7919u % 100000u, n % 97, n % 13);
    }
    return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool utf16 = false;
    unsigned megabytes = 64;
    size_t count = 10;
    std::wstring givenList;
    for (int arg = 1; arg < argc; ++arg) {
        if (std::wcscmp(argv[arg], L"--utf16") == 0) {
            utf16 = true;
        } else if (std::wcscmp(argv[arg], L"--expressions") == 0 && arg + 1 < argc) {
            count = std::wcstoul(argv[++arg], nullptr, 10);
        } else if (std::wcscmp(argv[arg], L"--list") == 0 && arg + 1 < argc) {
            givenList = argv[++arg];
        } else {
            megabytes = static_cast<unsigned>(std::wcstoul(argv[arg], nullptr, 10));
            if (megabytes == 0) {
                std::fwprintf(stderr, L"usage: custom_sanitize_bench [--utf16] [--expressions n] [megabytes]\n");
                return 2;
            }
        }
    }

    // The first `count` items of the list (none of the expressions holds a comma).
    std::wstring list = kExpressions;
    size_t cut = 0;
    for (size_t n = 0; n < count && cut != std::wstring::npos; ++n) cut = list.find(L',', cut + (n ? 1 : 0));
    if (count == 0) cut = 0;
    if (cut != std::wstring::npos) list.erase(cut);
    if (!givenList.empty()) list = givenList;
    kyr::CCustomSanitization expressions;
    if (!expressions.Load(kyr::kCustomSanitizeList, list)) {
        std::fwprintf(stderr, L"the expressions did not load\n");
        return 1;
    }

    const size_t target = static_cast<size_t>(megabytes) << 20;
    std::string bytes = utf16 ? std::string("\xFF\xFE", 2) : std::string();
    bytes.reserve(target + 512);
    for (unsigned n = 0; bytes.size() < target; ++n) {
        const std::wstring line = MakeLine(n);
        if (utf16) {
            bytes.append(reinterpret_cast<const char*>(line.data()), line.size() * 2);
        } else {
            bytes += kyr::WideToAnsi(line);
        }
    }
    const std::wstring path = kyr::TempFolder() + L"custom-bench-" + kyr::NewGuidString() + L".log";
    if (!kyr::WriteWholeFile(path, bytes.data(), bytes.size())) {
        std::fwprintf(stderr, L"cannot write %ls\n", path.c_str());
        return 1;
    }

    LARGE_INTEGER frequency{}, start{}, end{};
    ::QueryPerformanceFrequency(&frequency);
    const double cpuStart = ProcessorSeconds();
    ::QueryPerformanceCounter(&start);
    const bool ok = expressions.SanitizeFile(path);
    ::QueryPerformanceCounter(&end);
    const double cpu = ProcessorSeconds() - cpuStart;
    const double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);

    // A check that the pass did its work: no planted text is left.
    std::optional<std::vector<uint8_t>> after = kyr::ReadWholeFile(path);
    ::DeleteFileW(path.c_str());
    const std::string needle = utf16 ? std::string("h\0u\0n\0t\0", 8) : std::string("hunter2");
    const bool masked = expressions.Count() < 4 ||
                        (after && std::string(after->begin(), after->end()).find(needle) == std::string::npos);
    const double mib = static_cast<double>(bytes.size()) / 1048576.0;
    std::wprintf(L"bytes=%zu expressions=%zu seconds=%.3f mbps=%.1f cpu=%.3f cpu_mbps=%.1f%ls\n", bytes.size(),
                 expressions.Count(), seconds, mib / seconds, cpu, cpu > 0 ? mib / cpu : 0.0,
                 ok && masked ? L"" : L" FAILED");
    return ok && masked ? 0 : 1;
}
