#pragma once
// Questions about the 64-bit side of a 64-bit machine, asked of the 64-bit resolver program
// (Vd64BitResolver.exe, extracted by start-up into the temporary folder).
//
// The exchange goes through one file, "Vd64BitResolver.txt" in the temporary folder. The client
// writes a request record (kind, name), starts the resolver without arguments and waits for it;
// the resolver overwrites the file with its reply record (kind, answer). An empty answer means
// "no answer". Answers that are not empty are cached for the life of the process.
//
// The record codec below is header-only and free of Windows headers, because the resolver
// program (a separate 64-bit executable) reads and writes the same records.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyr {

namespace resolver_exchange {

// The whole exchange file: a 32-bit little-endian kind followed by a UTF-16LE text field of
// 260 units (at most 259 characters, terminated and padded with zeros).
constexpr size_t kRecordBytes = 524;
constexpr size_t kTextOffset = 4;
constexpr size_t kTextUnits = (kRecordBytes - kTextOffset) / 2;
constexpr size_t kMaxTextChars = kTextUnits - 1;

constexpr uint32_t kKindSpecialFolder = 0;  // a CSIDL name as text, "CSIDL_PROGRAM_FILES"
constexpr uint32_t kKindEnvironment = 1;    // an environment variable of a 64-bit process

constexpr wchar_t kExchangeFileName[] = L"Vd64BitResolver.txt";

struct Record {
    uint32_t kind = 0;
    std::wstring text;
};

// Builds the record for kind and text; nullopt when the text cannot be carried whole (longer
// than 259 characters, or holding a zero character that would cut it short).
inline std::optional<std::vector<uint8_t>> BuildRecord(uint32_t kind, std::wstring_view text) {
    static_assert(sizeof(wchar_t) == 2, "the exchange carries UTF-16 text");
    if (text.size() > kMaxTextChars || text.find(L'\0') != std::wstring_view::npos) return std::nullopt;
    std::vector<uint8_t> record(kRecordBytes, 0);
    for (size_t i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(kind >> (8 * i));
    for (size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<uint16_t>(text[i]);
        record[kTextOffset + 2 * i] = static_cast<uint8_t>(unit);
        record[kTextOffset + 2 * i + 1] = static_cast<uint8_t>(unit >> 8);
    }
    return record;
}

// Reads a record. Anything but exactly 524 bytes, or a text field without its terminating zero,
// is not a record.
inline std::optional<Record> ParseRecord(const uint8_t* data, size_t bytes) {
    if (data == nullptr || bytes != kRecordBytes) return std::nullopt;
    Record record;
    for (size_t i = 0; i < 4; ++i) record.kind |= static_cast<uint32_t>(data[i]) << (8 * i);
    for (size_t i = 0; i < kTextUnits; ++i) {
        const auto unit = static_cast<wchar_t>(data[kTextOffset + 2 * i] | (data[kTextOffset + 2 * i + 1] << 8));
        if (unit == L'\0') return record;
        record.text.push_back(unit);
    }
    return std::nullopt;
}

}  // namespace resolver_exchange

// The functions below belong to the 32-bit client. Both questions share the exchange file; they
// are serialised inside the process and, through a named mutex, with other processes of the
// session that use the same file. Out-parameters are left untouched on failure; every failure
// is written to the log.

// The special folder with the given CSIDL name ("CSIDL_PROGRAM_FILES", "CSIDL_WINDOWS") as a
// 64-bit program sees it.
bool ResolveSpecialFolder64(const std::wstring& name, std::wstring& answer);
// The value of an environment variable in a 64-bit process.
bool ResolveEnvironmentVariable64(const std::wstring& name, std::wstring& answer);

// The command line that starts the resolver. Unless one was set, it is the quoted path of the
// program that start-up extracted (ResolverProgramPath()), or empty when there is none, in which
// case every question fails. Setting an empty text returns to that default.
void SetResolverCommandLine(const std::wstring& commandLine);
std::wstring ResolverCommandLine();

// The temporary folder as GetTempPathW gives it, followed by "Vd64BitResolver.txt".
std::wstring ResolverExchangeFilePath();

// Forgets every cached answer (tests, and a fresh run after the machine changed).
void ClearResolverCache();

}  // namespace kyr
