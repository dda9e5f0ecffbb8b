#include "collect/file_version_collect.h"

#include <cwchar>

#include "app/bk_process.h"
#include "app/log.h"
#include "collect/file_finder.h"
#include "collect/wow64.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

constexpr size_t kInitialVersionBytes = 4096;

// The version strings, in the order of the CSV columns.
const wchar_t* const kVersionNames[] = {L"FileVersion", L"ProductVersion", L"FileDescription", L"ProductName",
                                        L"Comments",    L"PrivateBuild",   L"SpecialBuild"};
constexpr wchar_t kNoVersionFields[] = L",,,,,,";


}  // namespace

CKYRFileVersionCollect::CKYRFileVersionCollect() : m_version(kInitialVersionBytes) {}

std::wstring CKYRFileVersionCollect::FormatFileTime(const FILETIME& time) {
    // Converted with the rules of the file time's own date (summer or winter time), not with
    // today's offset.
    SYSTEMTIME utc{}, local{};
    if (!::FileTimeToSystemTime(&time, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        local = utc;
    }
    return Format(L"%02i/%02i/%04i %02i:%02i:%02i", local.wDay, local.wMonth, local.wYear, local.wHour,
                  local.wMinute, local.wSecond);
}

std::wstring CKYRFileVersionCollect::AttributeLetters(DWORD attributes) {
    std::wstring letters;
    if (attributes & FILE_ATTRIBUTE_READONLY) letters += L'R';
    if (attributes & FILE_ATTRIBUTE_HIDDEN) letters += L'H';
    if (attributes & FILE_ATTRIBUTE_SYSTEM) letters += L'S';
    if (attributes & FILE_ATTRIBUTE_ARCHIVE) letters += L'A';
    if (attributes & FILE_ATTRIBUTE_COMPRESSED) letters += L'C';
    if (attributes & FILE_ATTRIBUTE_ENCRYPTED) letters += L'E';
    return letters;
}

bool CKYRFileVersionCollect::LoadVersionData(const std::wstring& path) {
    DWORD handle = 0;
    DWORD bytes = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (bytes == 0) return false;
    if (bytes > m_version.size()) m_version.assign(bytes, 0);
    if (!::GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(m_version.size()), m_version.data())) {
        return false;
    }
    return true;
}

std::wstring CKYRFileVersionCollect::VersionFields(const std::wstring& path) {
    if (!LoadVersionData(path)) return kNoVersionFields;

    struct Translation {
        WORD language;
        WORD codePage;
    };
    void* block = nullptr;
    UINT bytes = 0;
    if (!::VerQueryValueW(m_version.data(), L"\\VarFileInfo\\Translation", &block, &bytes) || !block) {
        return kNoVersionFields;
    }
    const auto* translations = static_cast<const Translation*>(block);
    size_t count = bytes / sizeof(Translation);

    for (size_t t = 0; t < count; ++t) {
        std::wstring text;
        for (size_t n = 0; n < std::size(kVersionNames); ++n) {
            std::wstring query = Format(L"\\StringFileInfo\\%04X%04X\\%s", translations[t].language,
                                        translations[t].codePage, kVersionNames[n]);
            void* value = nullptr;
            UINT chars = 0;
            if (::VerQueryValueW(m_version.data(), query.c_str(), &value, &chars) && value) {
                text.append(static_cast<const wchar_t*>(value), ::wcsnlen(static_cast<const wchar_t*>(value), chars));
                text += L',';
            } else if (n == 0) {
                text.clear();  // no FileVersion: this translation is passed over
                break;
            } else {
                text += L',';
            }
        }
        if (!text.empty()) {
            text.pop_back();
            return text;
        }
    }
    return kNoVersionFields;
}

bool CKYRFileVersionCollect::AppendFileLine(std::wstring& out, const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) return false;

    uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out += path;
    out += L',';
    AppendDecimal(out, size);
    out += L',';
    out += FormatFileTime(info.ftCreationTime);
    out += L',';
    out += FormatFileTime(info.ftLastWriteTime);
    out += L',';
    out += FormatFileTime(info.ftLastAccessTime);
    out += L',';
    out += AttributeLetters(info.dwFileAttributes);
    out += L',';
    out += VersionFields(path);
    out += L"\r\n";
    return true;
}

bool CKYRFileVersionCollect::WriteVersionTable(const std::vector<std::wstring>& files, bool view64,
                                               const std::wstring& csvPath) {
    std::wstring text;
    {
        ScopedWow64FsRedirectionOff redirection(view64);
        for (const std::wstring& path : files) {
            if (CancelRequested()) return true;
            if (status) status->SetDetailText(path);
            AppendFileLine(text, path);  // a file that vanished since the search gets no line
        }
    }

    WriteLog(InformationLog, L"Collecting file version data to file %s Fileversion string buffer size is %d",
             csvPath.c_str(), static_cast<int>(text.size()));

    std::string bytes = WideToAnsi(text);
    UniqueFile file(::CreateFileW(csvPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || !::SetEndOfFile(file.get())) {
        WriteLog(ErrorLog, L"Failed to create %s Error %u", csvPath.c_str(), static_cast<unsigned>(::GetLastError()));
        return false;
    }
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        WriteLog(ErrorLog, L"Failed to write %s Error %u", csvPath.c_str(), static_cast<unsigned>(::GetLastError()));
        return false;
    }
    return true;
}

bool CKYRFileVersionCollect::Collect(const std::wstring& target, const std::wstring& label) {
    std::wstring spec = target;
    bool view64 = StripWow64Prefix(spec);

    FileFinder finder(&g_cancelRequested, status, view64);
    finder.SearchFiles(spec);
    if (CancelRequested()) return true;

    return WriteVersionTable(finder.Results(), view64, resultFolder + label + L".csv");
}

}  // namespace kyr
