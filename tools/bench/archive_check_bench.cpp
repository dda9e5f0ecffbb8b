// Benchmark of the result-archive check (a measurement, not a test).
//
// Writes a result archive laid out as the client writes one (members "<case>\Logs\...", a
// FileList.csv with their CRC-32s, an enciphered Metadata.xml), then checks it several times with
// the platform-free check and prints the median time. Built for Windows (run under Wine), it times
// the client's validator on the same archive too. The archive stays behind.
//
//   archive_check_bench [members] [archive path] [--long]
//
// --long gives every member a name of more than 100 bytes with Cyrillic letters in it: the name
// travels in a pax record (UTF-8) while FileList.csv holds it as a Western client writes it, with
// a "?" for each letter its code page lacks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/archive_check.h"
#include "core/crc32.h"
#include "core/metadata_cipher.h"
#include "core/tar_header.h"

#ifdef _WIN32
#include <windows.h>

#include "result/result_validator.h"
#include "win/com.h"
#include "win/text.h"
#endif

using namespace kyr::core;

namespace {

std::string TarName(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

void AppendMember(std::string& tar, const std::string& listedName, const std::string& utf8Name,
                  const std::string& data) {
    tar += BuildTarMemberHeaders(TarName(listedName), TarName(utf8Name), data.size(), 1700000000);
    tar += data;
    tar.append((kTarRecordSize - data.size() % kTarRecordSize) % kTarRecordSize, '\0');
}

// The median of three timed runs of `check`, in seconds.
template <typename Check>
double MedianSeconds(Check check) {
    std::vector<double> seconds;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        check();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[1];
}

std::string Utf16Le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    size_t members = 40000;
    std::string path = "/tmp/kyr-archive-check-bench.tgz";
    bool longNames = false;
    int positional = 0;
    for (int n = 1; n < argc; ++n) {
        if (std::strcmp(argv[n], "--long") == 0) {
            longNames = true;
        } else if (positional++ == 0) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(argv[n], &end, 10);
            if (!end || *end || value == 0 || value > 10000000) {
                std::fprintf(stderr, "archive_check_bench: member count must be 1..10000000, not \"%s\"\n", argv[n]);
                return 2;
            }
            members = static_cast<size_t>(value);
        } else {
            path = argv[n];
        }
    }

    std::string tar;
    std::string fileList = "Checksum,ArchivePath,FileName,Size,CreatedTime,ModifiedTime\n";
    const std::string cyrillic = "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82";  // five letters, "?????" in the list
    for (size_t n = 0; n < members; ++n) {
        char number[32];
        std::snprintf(number, sizeof number, "%07zu", n);
        std::string listed = "4711\\Logs\\file-" + std::string(number) + ".log";
        std::string utf8 = listed;
        if (longNames) {
            const std::string folder = "4711\\Logs\\" + std::string(90, 'd') + "\\";
            listed = folder + std::string(5, '?') + "-" + number + ".log";
            utf8 = folder + cyrillic + "-" + number + ".log";
        }
        const std::string data = "line " + std::string(number) + "\n";
        char line[1024];
        std::snprintf(line, sizeof line, "%x,%s,C:\\Source\\%s.log,%zu,01/02/2024 10:00:00,01/02/2024 10:00:00\n",
                      Crc32(data.data(), data.size()), listed.c_str(), number, data.size());
        fileList += line;
        AppendMember(tar, listed, utf8, data);
    }
    const std::string xml = "<metadata><machinename>BENCH</machinename><filelistchecksum>" +
                            std::to_string(Crc32(fileList.data(), fileList.size())) +
                            "</filelistchecksum><caseid>4711</caseid></metadata>";
    const std::string plain = Utf16Le(xml);
    const std::vector<uint8_t> metadata = MetadataCipher::Encipher(std::vector<uint8_t>(plain.begin(), plain.end()));
    AppendMember(tar, "FileList.csv", "FileList.csv", fileList);
    AppendMember(tar, "Metadata.xml", "Metadata.xml", std::string(metadata.begin(), metadata.end()));

    gzFile out = gzopen(path.c_str(), "wb");
    if (!out || gzwrite(out, tar.data(), static_cast<unsigned>(tar.size())) != static_cast<int>(tar.size()) ||
        gzclose(out) != Z_OK) {
        std::fprintf(stderr, "archive_check_bench: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("archive %s: %zu members%s, %zu bytes of tar\n", path.c_str(), members,
                longNames ? " with long Cyrillic names" : "", tar.size());

    ArchiveCheckResult result;
    const double coreSeconds = MedianSeconds([&] { result = CheckResultArchiveFile(path); });
    std::printf("check: %s, median of 3 runs %.3f s\n", result.valid ? "valid" : result.error.c_str(), coreSeconds);
#ifdef _WIN32
    kyr::ScopedCoInit com;
    const std::wstring widePath = kyr::AnsiToWide(path, CP_ACP);
    bool valid = false;
    const double clientSeconds = MedianSeconds([&] { valid = kyr::CKYRValidator().Validate(widePath); });
    std::printf("client validator: %s, median of 3 runs %.3f s\n", valid ? "valid" : "INVALID", clientSeconds);
    if (!valid) return 1;
#endif
    return result.valid ? 0 : 1;
}
