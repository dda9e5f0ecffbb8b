/*
 * Masks user names, computer name, host names and addresses in result files in place, and in
 * single strings, through core::SanitizeScanner. SanitizeEngine keeps the settled names and domain
 * endings in Impl and builds the scanner lazily from them, in both UTF-16 and ANSI form; Configure
 * and AddDomainEndings drop the scanner so the next use rebuilds it. SanitizeFile opens a file for
 * reading and writing and lets core::SanitizeInPlace read and write it at offsets through
 * FileText. The address and host mappings come from a tables object, by default the one returned
 * by ProcessSanitizeTables.
 */
#include "result/sanitize_files.h"

#include <windows.h>
#include <wtsapi32.h>

#include <algorithm>
#include <array>

#include "base/log.h"
#include "core/sanitize_engine.h"
#include "win/computer_name.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// ToU16 and FromU16 copy code units one for one, which relies on wchar_t being 16 bits wide.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 text on Windows");

std::u16string ToU16(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }
std::wstring FromU16(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// The name in the ANSI code page; false when the code page cannot spell it (a name full of "?"
// would match the wrong text).
bool AnsiForm(const std::wstring& text, std::string* out) {
    // An empty name gives no ANSI form, so no ANSI rule is built for it.
    if (text.empty()) return false;
    BOOL usedDefault = FALSE;
    // The first call only measures. WC_NO_BEST_FIT_CHARS makes a character without an exact
    // mapping set usedDefault instead of becoming a lookalike, so such names get only the UTF-16
    // rule.
    const int bytes = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                                            nullptr, 0, nullptr, &usedDefault);
    if (bytes <= 0 || usedDefault) return false;
    std::string ansi(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), ansi.data(), bytes,
                          nullptr, &usedDefault);
    *out = std::move(ansi);
    // Checked again on the real conversion.
    return !usedDefault;
}

// Lower case of every byte of a single-byte ANSI code page. A double-byte code page folds ASCII
// only: its bytes above 0x7F are not characters on their own.
std::array<uint8_t, 256> AnsiLowerTable() {
    // Starts from the ASCII folding; the loop below only replaces bytes 0x80 to 0xFF.
    std::array<uint8_t, 256> table = core::SanitizeRules::AsciiLowerTable();
    CPINFO info{};
    // Double-byte code pages, or a failed query, keep ASCII-only folding.
    if (!::GetCPInfo(CP_ACP, &info) || info.MaxCharSize != 1) return table;
    for (int c = 0x80; c < 0x100; ++c) {
        char ch = static_cast<char>(c);
        ::CharLowerBuffA(&ch, 1);
        table[c] = static_cast<uint8_t>(ch);
    }
    return table;
}

bool IsBinaryName(const std::wstring& name) {
    // A dot counts only when it comes after the last separator: "C:\a.b\file" has no extension,
    // while "x.EXE" is binary.
    const size_t slash = name.find_last_of(L"\\/");
    const size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return false;
    const std::wstring_view extension = std::wstring_view(name).substr(dot);
    return EqualsNoCase(extension, L".exe") || EqualsNoCase(extension, L".dll");
}

void AddUnique(std::vector<std::wstring>& names, std::wstring name) {
    // Names are trimmed before the comparison, and blank ones are dropped, so " Bob" and "bob"
    // count once.
    name = Trim(name);
    if (name.empty()) return;
    for (const auto& known : names) {
        if (EqualsNoCase(known, name)) return;
    }
    names.push_back(std::move(name));
}

// The file being masked, read and written at offsets.
class FileText : public core::RandomAccessText {
public:
    explicit FileText(HANDLE file) : m_file(file) {}

    // Each read names its offset in an OVERLAPPED structure, so the handle's file pointer plays no
    // part. The end of the file, met as ERROR_HANDLE_EOF or a zero count, is success with *read
    // shorter than asked.
    bool ReadAt(uint64_t offset, void* data, size_t bytes, size_t* read) override {
        *read = 0;
        auto* out = static_cast<uint8_t*>(data);
        while (*read < bytes) {
            OVERLAPPED at = Offset(offset + *read);
            DWORD got = 0;
            if (!::ReadFile(m_file, out + *read, static_cast<DWORD>(bytes - *read), &got, &at)) {
                if (::GetLastError() == ERROR_HANDLE_EOF) return true;
                return false;
            }
            if (got == 0) return true;
            *read += got;
        }
        return true;
    }

    bool WriteAt(uint64_t offset, const void* data, size_t bytes) override {
        const auto* in = static_cast<const uint8_t*>(data);
        size_t done = 0;
        while (done < bytes) {
            OVERLAPPED at = Offset(offset + done);
            DWORD put = 0;
            // A write that reports zero bytes is a failure, so the loop cannot spin forever.
            if (!::WriteFile(m_file, in + done, static_cast<DWORD>(bytes - done), &put, &at) || put == 0) return false;
            done += put;
        }
        return true;
    }

private:
    // The 64-bit offset is split into two DWORDs: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    static OVERLAPPED Offset(uint64_t offset) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return at;
    }

    HANDLE m_file;
};

}  // namespace

std::vector<std::wstring> SplitDomainEndings(std::wstring_view domainends) {
    std::vector<std::wstring> endings;
    size_t start = 0;
    // Running while start <= size also handles the item after the last comma: ".com, ,.local"
    // gives ".com" and ".local", and an empty setting gives no items.
    while (start <= domainends.size()) {
        size_t comma = domainends.find(L',', start);
        if (comma == std::wstring_view::npos) comma = domainends.size();
        std::wstring item = Trim(domainends.substr(start, comma - start));
        if (!item.empty()) endings.push_back(std::move(item));
        start = comma + 1;
    }
    return endings;
}

core::SanitizeTables& ProcessSanitizeTables() {
    // A function-local static, created on the first call and shared by every engine given no
    // tables of its own.
    static core::SanitizeTables tables;
    return tables;
}

std::vector<std::wstring> LoggedOnUserNames() {
    std::vector<std::wstring> names;
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    // Version 1 and reserved 0 are the values this call requires; on failure only the process's
    // own user is added below.
    if (::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        for (DWORD k = 0; k < count; ++k) {
            // Every session that has a user: its name is what the session information reports.
            // (Asking for the session's token needs the system account's privilege, which an
            // administrator's run does not hold.)
            LPWSTR user = nullptr;
            DWORD bytes = 0;
            if (::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessions[k].SessionId, WTSUserName, &user,
                                              &bytes)) {
                // Sessions without a user report an empty name, which AddUnique drops.
                if (user) AddUnique(names, user);
                ::WTSFreeMemory(user);
            }
        }
        ::WTSFreeMemory(sessions);
    } else {
        WriteLog(WarningLog, L"WTSEnumerateSessionsW failed: %s", Win32ErrorText(::GetLastError()).c_str());
    }
    // The user this process runs as may be another than the sessions' (run as administrator).
    wchar_t user[257] = {};
    DWORD chars = static_cast<DWORD>(std::size(user));
    // Added last, and only if no session already had the same name.
    if (::GetUserNameW(user, &chars)) AddUnique(names, user);
    return names;
}

struct SanitizeEngine::Impl {
    core::SanitizeTables* tables;
    std::wstring computerName;
    std::vector<std::wstring> userNames;
    std::vector<std::wstring> domainEndings;
    std::unique_ptr<core::SanitizeScanner> scanner;
    size_t windowBytes = core::kSanitizeWindowBytes;

    // Built on first use after construction or after any change of the names or endings.
    core::SanitizeScanner& Scanner() {
        if (!scanner) Rebuild();
        return *scanner;
    }

    void Rebuild() {
        core::SanitizeRules rules;
        rules.computerName = ToU16(computerName);
        std::string ansi;
        // A name with no exact ANSI spelling gets only its UTF-16 rule.
        if (AnsiForm(computerName, &ansi)) rules.ansiComputerName = ansi;
        for (const auto& name : userNames) {
            rules.userNames.push_back(ToU16(name));
            if (AnsiForm(name, &ansi)) rules.ansiUserNames.push_back(ansi);
        }
        for (const auto& ending : domainEndings) {
            rules.domainEndings.push_back(ToU16(ending));
            if (AnsiForm(ending, &ansi)) rules.ansiDomainEndings.push_back(ansi);
        }
        // The ANSI lower-case table is read again at each rebuild, from the current ANSI code
        // page.
        rules.ansiLower = AnsiLowerTable();
        scanner = std::make_unique<core::SanitizeScanner>(rules, *tables);
    }
};

SanitizeEngine::SanitizeEngine(core::SanitizeTables* tables) : m_impl(std::make_unique<Impl>()) {
    // Engines given no tables share the process-wide ones, so one address gets the same mask in
    // every engine.
    m_impl->tables = tables ? tables : &ProcessSanitizeTables();
}

SanitizeEngine::~SanitizeEngine() = default;

void SanitizeEngine::Configure(const SanitizeSettings& settings) {
    std::wstring computer = Trim(settings.computerName);
    if (computer.empty()) computer = kyr::ComputerName();  // this machine's, not the engine's own
    std::vector<std::wstring> users;
    for (const auto& name : settings.userNames) AddUnique(users, name);
    // The platform fallback applies only when no non-blank user name was given.
    if (users.empty()) users = LoggedOnUserNames();

    m_impl->computerName = std::move(computer);
    m_impl->userNames = std::move(users);
    m_impl->domainEndings.clear();
    // The scanner is dropped so the next use rebuilds it from the new settings; AddDomainEndings
    // below then adds the configured endings without duplicates.
    m_impl->scanner.reset();
    AddDomainEndings(settings.domainEndings);
    WriteLog(InformationLog, L"Sanitization set up: computer name of %u characters, %u user names, %u domain endings",
             static_cast<unsigned>(m_impl->computerName.size()), static_cast<unsigned>(m_impl->userNames.size()),
             static_cast<unsigned>(m_impl->domainEndings.size()));
}

void SanitizeEngine::AddDomainEndings(const std::vector<std::wstring>& endings) {
    for (const auto& ending : endings) AddUnique(m_impl->domainEndings, ending);
    // Even an empty list drops the scanner; the next use rebuilds it.
    m_impl->scanner.reset();
}

bool SanitizeEngine::SanitizeFile(const std::wstring& path, const std::wstring& typeName) {
    // The type name decides when given, since the path may be a temporary copy with another
    // extension.
    if (IsBinaryName(typeName.empty() ? path : typeName)) return false;
    // Sharing only reading refuses the open while another handle can write, and keeps others from
    // writing while masking runs.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
        WriteLog(WarningLog, L"Not sanitized, cannot open for reading and writing: %s (%s)", path.c_str(),
                 Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return false;
    // Files of 2 bytes or fewer are left alone and report false.
    if (size.QuadPart <= 2) return false;

    // Masking is not a change of the collected file: it keeps its last-write time.
    FILETIME written{};
    const bool haveTime = ::GetFileTime(file.get(), nullptr, nullptr, &written) != FALSE;

    FileText text(file.get());
    core::InPlaceStats stats;
    const bool ok = core::SanitizeInPlace(text, static_cast<uint64_t>(size.QuadPart), m_impl->Scanner(),
                                          m_impl->windowBytes, &stats);
    // The time is written back only when a mask was written and the time could be read; an
    // untouched file keeps its time anyway.
    if (haveTime && stats.masks) ::SetFileTime(file.get(), nullptr, nullptr, &written);
    if (!ok) {
        // The error text comes from the thread's last error at this point.
        WriteLog(ErrorLog, L"Sanitizing %s failed: %s", path.c_str(), Win32ErrorText(::GetLastError()).c_str());
        return false;
    }
    WriteLog(FunctionLog, L"Sanitized %s: %u masks", path.c_str(), static_cast<unsigned>(stats.masks));
    return true;
}

void SanitizeEngine::SetWindowBytes(size_t bytes) { m_impl->windowBytes = bytes; }

std::string SanitizeEngine::SanitizeAnsiText(std::string_view text) {
    std::string out(text);
    m_impl->Scanner().MaskAnsiText(out);
    return out;
}

std::wstring SanitizeEngine::SanitizeText(std::wstring_view text) {
    std::u16string out = ToU16(text);
    m_impl->Scanner().MaskText(out);
    return FromU16(out);
}

std::wstring SanitizeEngine::SanitizeNamePart(std::wstring_view part) {
    // A round trip through the ANSI code page, so the part is masked as a file of 8-bit text would
    // be.
    return AnsiToWide(SanitizeAnsiText(WideToAnsi(part)));
}

const std::wstring& SanitizeEngine::ComputerName() const { return m_impl->computerName; }
const std::vector<std::wstring>& SanitizeEngine::UserNames() const { return m_impl->userNames; }
const std::vector<std::wstring>& SanitizeEngine::DomainEndings() const { return m_impl->domainEndings; }

}  // namespace kyr
