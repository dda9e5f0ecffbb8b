/*
 * Collect strips a "64" prefix from the target, runs a FileFinder over the rest, and hands the
 * found paths to WriteVersionTable. WriteVersionTable reads each path's attributes and version
 * resource under a redirection guard, builds the whole CSV as one wide string, converts it to the
 * ANSI code page and writes it with a single call. AppendFileLine assembles one line from
 * FormatFileTime, AttributeLetters and VersionFields. VersionFields reuses the member
 * VersionResource for every file, so calls on one object must not overlap. Cancellation is checked
 * after the search and between files; a cancelled run returns true and writes nothing.
 */
#include "collect/file_version_collect.h"

#include <cwchar>

#include "base/bk_process.h"
#include "base/log.h"
#include "base/wow64_guard.h"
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
// Six commas give seven empty fields, one per entry of kVersionNames, so a file without usable
// version data keeps the same column count as one with it.
constexpr wchar_t kNoVersionFields[] = L",,,,,,";


}  // namespace

CKYRFileVersionCollect::CKYRFileVersionCollect() : m_version(kInitialVersionBytes) {}

std::wstring CKYRFileVersionCollect::FormatFileTime(const FILETIME& time) {
    // Converted with the rules of the file time's own date (summer or winter time), not with
    // today's offset.
    SYSTEMTIME utc{}, local{};
    // If either conversion fails, the UTC value (or the zeroed struct) is printed instead, so the
    // field always has the fixed "dd/mm/yyyy hh:mm:ss" shape.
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

std::wstring CKYRFileVersionCollect::VersionFields(const std::wstring& path) {
    if (!m_version.Load(path)) return kNoVersionFields;
    // Translations are tried in the resource's order. The first one with a FileVersion wins even
    // when its other strings are missing; those come out empty. For example, FileVersion "1.0"
    // with only ProductName "X" gives "1.0,,,X,,,".
    for (const VersionResource::Translation& translation : m_version.Translations()) {
        std::wstring text;
        for (size_t n = 0; n < std::size(kVersionNames); ++n) {
            std::optional<std::wstring> value = m_version.String(translation, kVersionNames[n]);
            if (!value && n == 0) {
                text.clear();  // no FileVersion: this translation is passed over
                break;
            }
            if (value) text += *value;
            text += L',';
        }
        if (!text.empty()) {
            // Drops the comma written after the seventh value, leaving exactly six separators.
            text.pop_back();
            return text;
        }
    }
    return kNoVersionFields;
}

bool CKYRFileVersionCollect::AppendFileLine(std::wstring& out, const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) return false;

    // Joins the two 32-bit halves. For example, High 1 and Low 0 give 4294967296, which keeps
    // files over 4 GB correct.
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
        // The guard covers only the reads of the found files. It ends before the CSV is created,
        // so the output path is opened with the thread's usual redirection.
        Wow64RedirectionGuard redirection(view64);
        for (const std::wstring& path : files) {
            // Returns true with no CSV written at all, as Collect's contract states for a
            // cancelled run.
            if (CancelRequested()) return true;
            if (status) status->SetDetailText(path);
            AppendFileLine(text, path);  // a file that vanished since the search gets no line
        }
    }

    WriteLog(InformationLog, L"Collecting file version data to file %s Fileversion string buffer size is %d",
             csvPath.c_str(), static_cast<int>(text.size()));

    std::string bytes = WideToAnsi(text);
    // OPEN_ALWAYS followed by SetEndOfFile at offset 0 truncates an existing file, so a rerun
    // leaves no tail of an older, longer CSV behind.
    UniqueFile file(::CreateFileW(csvPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || !::SetEndOfFile(file.get())) {
        WriteLog(ErrorLog, L"Failed to create %s Error %u", csvPath.c_str(), static_cast<unsigned>(::GetLastError()));
        return false;
    }
    DWORD written = 0;
    // A write that returns success but reports fewer bytes than asked is treated as a failure too.
    if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        WriteLog(ErrorLog, L"Failed to write %s Error %u", csvPath.c_str(), static_cast<unsigned>(::GetLastError()));
        return false;
    }
    return true;
}

bool CKYRFileVersionCollect::Collect(const std::wstring& target, const std::wstring& label) {
    std::wstring spec = target;
    bool view64 = StripView64Prefix(spec);

    // The same view64 flag drives the search here and, separately, the reads in WriteVersionTable,
    // because the guard there only covers its own loop.
    FileFinder finder(&g_cancelRequested, status, view64);
    finder.SearchFiles(spec);
    // A cancel during the search returns true without creating the CSV.
    if (CancelRequested()) return true;

    // No separator is inserted between resultFolder and label, so resultFolder must already end
    // with one.
    return WriteVersionTable(finder.Results(), view64, resultFolder + label + L".csv");
}

}  // namespace kyr
