// Benchmark of the masking engine (a measurement, not a test).
//
// Builds a corpus of log-like text in memory (a third each UTF-16LE, UTF-8 and 8-bit text, with
// addresses, version numbers, hosts, user names, the computer name and MAC addresses among
// ordinary words), then masks every corpus file in place in 1 MiB windows, several times, on one
// thread. Prints the throughput per encoding and for the whole corpus, in MB/s (10^6 bytes).
//
//   sanitize_bench [corpus MB] [runs]
//   sanitize_bench.exe --files [corpus MB] [runs]   (Windows: the corpus as files in the
//                                                    temporary folder, through SanitizeFile)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/sanitize_engine.h"

#ifdef _WIN32
#include <windows.h>

#include "result/sanitize_files.h"
#include "win/fs.h"
#else
#include <time.h>
#endif

using namespace kyr::core;

namespace {

struct CorpusFile {
    const char* kind;
    std::string bytes;
};

unsigned R(std::mt19937& rng, unsigned range) { return static_cast<unsigned>(rng() % range); }

std::string Line(std::mt19937& rng) {
    static const char* const words[] = {"request", "completed", "queued", "retry", "timeout", "connection",
                                        "file", "path", "handle", "session", "started", "stopped", "value",
                                        "changed", "setting", "applied", "cache", "miss", "loaded", "module",
                                        "policy", "service", "driver", "update", "scan", "agent", "registry"};
    static const char* const levels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
    char buffer[512];
    int n = std::snprintf(buffer, sizeof buffer, "2024-05-%02u %02u:%02u:%02u.%03u [%s] ", 1 + R(rng, 28), R(rng, 24),
                          R(rng, 60), R(rng, 60), R(rng, 1000), levels[R(rng, 6)]);
    std::string line(buffer, static_cast<size_t>(n));
    const unsigned count = 4 + R(rng, 8);
    for (unsigned k = 0; k < count; ++k) {
        switch (R(rng, 14)) {
        case 0:
            // A few thousand machines talk in these logs.
            n = std::snprintf(buffer, sizeof buffer, "10.%u.%u.%u", R(rng, 4), R(rng, 8), R(rng, 200));
            break;
        case 1:
            n = std::snprintf(buffer, sizeof buffer, "ProductVersion=%u.%u.%u.%u", R(rng, 20), R(rng, 10), R(rng, 999), R(rng, 9999));
            break;
        case 2:
            n = std::snprintf(buffer, sizeof buffer, "srv%02u.corp.example.com", R(rng, 60));
            break;
        case 3: n = std::snprintf(buffer, sizeof buffer, "user=%s", R(rng, 2) ? "jsmith" : "Administrator"); break;
        case 4: n = std::snprintf(buffer, sizeof buffer, "\\\\WKS-0042\\share"); break;
        case 5:
            n = std::snprintf(buffer, sizeof buffer, "%02X-%02X-%02X-%02X-%02X-%02X", R(rng, 256), R(rng, 256),
                              R(rng, 256), R(rng, 256), R(rng, 256), R(rng, 256));
            break;
        case 6: n = std::snprintf(buffer, sizeof buffer, "id=%08x", static_cast<unsigned>(rng() & 0xFFFFFFFFu)); break;
        case 7: n = std::snprintf(buffer, sizeof buffer, "C:\\Program Files\\Vendor\\bin\\module%u.dll", R(rng, 50)); break;
        default: n = std::snprintf(buffer, sizeof buffer, "%s", words[rng() % (sizeof words / sizeof *words)]); break;
        }
        line += std::string(buffer, static_cast<size_t>(n));
        line += ' ';
    }
    line += "\r\n";
    return line;
}

std::vector<CorpusFile> MakeCorpus(size_t totalBytes) {
    std::mt19937 rng(20240601);
    std::vector<CorpusFile> corpus;
    size_t made = 0;
    int index = 0;
    while (made < totalBytes) {
        const size_t fileBytes = (1 + R(rng, 8)) * 1048576 + R(rng, 65536);
        std::string text;
        while (text.size() < fileBytes) text += Line(rng);
        CorpusFile file;
        switch (index++ % 3) {
        case 0:
            file.kind = "UTF-16";
            file.bytes.assign("\xFF\xFE", 2);
            file.bytes.reserve(2 + text.size() * 2);
            for (char c : text) {
                file.bytes.push_back(c);
                file.bytes.push_back('\0');
            }
            break;
        case 1:
            file.kind = "UTF-8";
            // Some non-ASCII text in every other line, so windows take the full UTF-8 path.
            file.bytes = "\xEF\xBB\xBF";
            for (size_t p = 0, line = 0; p < text.size(); ++line) {
                const size_t end = text.find('\n', p);
                file.bytes.append(text, p, end - p + 1);
                if (line % 2) file.bytes += "Benutzer J\xC3\xB6rg M\xC3\xBCller \xE2\x80\x94 ok\r\n";
                p = end + 1;
            }
            break;
        default:
            file.kind = "8-bit";
            file.bytes = std::move(text);
            break;
        }
        made += file.bytes.size();
        corpus.push_back(std::move(file));
    }
    return corpus;
}

class MemoryText : public RandomAccessText {
public:
    explicit MemoryText(std::string& bytes) : m_bytes(bytes) {}
    bool ReadAt(uint64_t offset, void* data, size_t bytes, size_t* read) override {
        const size_t n = std::min(bytes, m_bytes.size() - static_cast<size_t>(offset));
        std::memcpy(data, m_bytes.data() + offset, n);
        *read = n;
        return true;
    }
    bool WriteAt(uint64_t offset, const void* data, size_t bytes) override {
        std::memcpy(m_bytes.data() + offset, data, bytes);
        return true;
    }

private:
    std::string& m_bytes;
};

SanitizeRules BenchRules() {
    SanitizeRules rules;
    rules.computerName = u"WKS-0042";
    rules.userNames = {u"jsmith", u"Administrator", u"J\u00F6rg"};
    rules.domainEndings = {u".com", u".net", u".org", u".corp.local"};
    return rules;
}

// Processor time of this thread: the machine may be busy with other work, and wall time would
// count that too.
double ThreadCpuSeconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) / 1e7;
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
#endif
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bool files = false;
    std::vector<const char*> args;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--files") == 0) files = true;
        else args.push_back(argv[k]);
    }
    const size_t corpusMb = args.size() > 0 ? std::strtoul(args[0], nullptr, 10) : 120;
    const int runs = args.size() > 1 ? std::atoi(args[1]) : 3;
    if (corpusMb == 0 || corpusMb > 4000 || runs < 1 || runs > 100) {
        std::fprintf(stderr, "usage: sanitize_bench [--files] [corpus MB 1..4000 (120)] [runs 1..100 (3)]\n");
        return 2;
    }
    const std::vector<CorpusFile> corpus = MakeCorpus(corpusMb * 1000000);
    size_t total = 0;
    for (const auto& file : corpus) total += file.bytes.size();
    std::printf("corpus: %zu files, %.1f MB (UTF-16, UTF-8 and 8-bit text in turn)\n", corpus.size(), total / 1e6);

    const char* kinds[] = {"UTF-16", "UTF-8", "8-bit"};
    if (!files) {
        std::vector<double> whole, wholeCpu;
        std::vector<std::vector<double>> perKind(3);
        size_t kindBytes[3] = {};
        size_t masks = 0;
        for (int run = 0; run < runs; ++run) {
            SanitizeTables tables;
            SanitizeScanner scanner(BenchRules(), tables);
            double kindSeconds[3] = {};
            double sum = 0, cpu = 0;
            masks = 0;
            for (const auto& file : corpus) {
                std::string bytes = file.bytes;  // the copy is not timed
                MemoryText text(bytes);
                InPlaceStats stats;
                const double cpuStart = ThreadCpuSeconds();
                const auto start = std::chrono::steady_clock::now();
                SanitizeInPlace(text, bytes.size(), scanner, kSanitizeWindowBytes, &stats);
                const double seconds = Seconds(start);
                cpu += ThreadCpuSeconds() - cpuStart;
                const int kind = static_cast<int>(std::find_if(kinds, kinds + 3, [&](const char* k) {
                                                       return std::strcmp(k, file.kind) == 0;
                                                   }) - kinds);
                kindSeconds[kind] += seconds;
                if (run == 0) kindBytes[kind] += bytes.size();
                sum += seconds;
                masks += stats.masks;
            }
            whole.push_back(sum);
            wholeCpu.push_back(cpu);
            for (int k = 0; k < 3; ++k) perKind[k].push_back(kindSeconds[k]);
            std::printf("run %d: %.3f s wall (%.1f MB/s), %.3f s processor (%.1f MB/s), %zu masks\n", run + 1, sum,
                        total / 1e6 / sum, cpu, total / 1e6 / cpu, masks);
        }
        for (int k = 0; k < 3; ++k) {
            std::printf("%-7s %7.1f MB in %.3f s: %.1f MB/s\n", kinds[k], kindBytes[k] / 1e6, Median(perKind[k]),
                        kindBytes[k] / 1e6 / Median(perKind[k]));
        }
        std::printf("engine throughput: %.1f MB/s wall, %.1f MB/s of processor time (median of %d runs, one thread);"
                    " best run %.1f MB/s of processor time\n",
                    total / 1e6 / Median(whole), total / 1e6 / Median(wholeCpu), runs,
                    total / 1e6 / *std::min_element(wholeCpu.begin(), wholeCpu.end()));
        return 0;
    }

#ifdef _WIN32
    // The corpus as files, masked through the engine the client uses (file reads and writes in).
    const std::wstring folder = kyr::TempFolder() + L"kyr-sanitize-bench-" + kyr::NewGuidString() + L"\\";
    kyr::CreateFolderChain(folder);
    std::vector<double> whole, wholeCpu;
    for (int run = 0; run < runs; ++run) {
        std::vector<std::wstring> paths;
        for (size_t k = 0; k < corpus.size(); ++k) {
            paths.push_back(folder + L"file" + std::to_wstring(k) + L".log");
            kyr::WriteWholeFile(paths.back(), corpus[k].bytes.data(), corpus[k].bytes.size());
        }
        kyr::core::SanitizeTables tables;
        kyr::SanitizeEngine engine(&tables);
        kyr::SanitizeSettings settings;
        settings.computerName = L"WKS-0042";
        settings.userNames = {L"jsmith", L"Administrator", L"J\u00F6rg"};
        settings.domainEndings = {L".com", L".net", L".org", L".corp.local"};
        engine.Configure(settings);
        const double cpuStart = ThreadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (const auto& path : paths) engine.SanitizeFile(path);
        const double seconds = Seconds(start);
        const double cpu = ThreadCpuSeconds() - cpuStart;
        whole.push_back(seconds);
        wholeCpu.push_back(cpu);
        std::printf("run %d (files): %.3f s wall (%.1f MB/s), %.3f s processor (%.1f MB/s)\n", run + 1, seconds,
                    total / 1e6 / seconds, cpu, total / 1e6 / cpu);
    }
    kyr::DeleteFolderTree(folder);
    std::printf("file throughput: %.1f MB/s wall, %.1f MB/s of processor time (median of %d runs, one thread)\n",
                total / 1e6 / Median(whole), total / 1e6 / Median(wholeCpu), runs);
    return 0;
#else
    std::fprintf(stderr, "--files is a Windows mode\n");
    return 2;
#endif
}
