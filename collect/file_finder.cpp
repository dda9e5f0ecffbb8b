/*
 * Turns a file specification into the files it names and reports each one. ParseFileSpecification
 * cuts off the "/s" and "/f" options and picks the kind. A path with a drive is searched from its
 * own folder, and a bare pattern is searched over the whole system drive. "folder\...\pattern" is
 * searched in each folder of the global directory listing whose trailing names match. SearchFiles
 * hands each start folder to SearchInternal, which walks the tree depth first and passes matching
 * files to Found, which gives them to the callback or else to m_results.
 */
#include "collect/file_finder.h"

#include <cwctype>
#include <mutex>
#include <utility>

#include "base/bk_process.h"
#include "base/log.h"
#include "base/wow64_guard.h"
#include "collect/directory_listing.h"
#include "win/text.h"

namespace kyr {

namespace {

// Guards g_rootOverride between SetSystemDriveRootForTesting and SystemDriveRoot. An empty
// override means none is set.
std::mutex g_rootOverrideLock;
std::wstring g_rootOverride;

// True only for "." and "..", the folder itself and its parent, which would make the walk revisit
// folders.
bool IsDotEntry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Position of the first "/s" or "/f" option (any case), or npos.
size_t FirstOption(const std::wstring& text, bool& subfolders, bool& skipSystem) {
    size_t first = std::wstring::npos;
    // Every "/" is examined, so options after the first still set their flags, while only the
    // first position is returned. For example, "C:\logs\*.log /s /f" sets both flags and returns
    // the index of the first "/".
    for (size_t pos = text.find(L'/'); pos != std::wstring::npos; pos = text.find(L'/', pos + 1)) {
        if (pos + 1 >= text.size()) break;
        wchar_t letter = static_cast<wchar_t>(std::towlower(text[pos + 1]));
        if (letter != L's' && letter != L'f') continue;
        // "/s" must stand alone ("*.log /s", "*.log/s /f"), not begin a name as in "C:/setup/x.log".
        if (pos + 2 < text.size() && !std::iswspace(text[pos + 2]) && text[pos + 2] != L'/') continue;
        (letter == L's' ? subfolders : skipSystem) = true;
        if (first == std::wstring::npos) first = pos;
    }
    return first;
}

// The long form of a folder path, keeping its trailing backslash; the path itself when the platform
// has no long form for it (for example because it does not exist).
std::wstring LongFolderPath(const std::wstring& folder) {
    // Starts with MAX_PATH characters. When the long form needs more, the call returns the size it
    // needs and is made once more with that much room.
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD chars = ::GetLongPathNameW(folder.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (chars >= buffer.size()) {
        buffer.assign(chars + 1, L'\0');
        chars = ::GetLongPathNameW(folder.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    }
    if (chars == 0 || chars >= buffer.size()) return folder;
    buffer.resize(chars);
    // The trailing backslash is kept as the input had it because SearchInternal appends the
    // pattern and entry names directly to this path.
    if (!folder.empty() && folder.back() == L'\\' && buffer.back() != L'\\') buffer += L'\\';
    return buffer;
}

bool MatchesEveryName(const std::wstring& pattern) { return pattern == L"*" || pattern == L"*.*"; }

}  // namespace

FileSpecification ParseFileSpecification(const std::wstring& specification) {
    FileSpecification spec;
    size_t optionAt = FirstOption(specification, spec.withSubfolders, spec.skipSystemFolders);
    // Everything from the first option on is cut off before trimming, so "C:\logs\*.log /s" leaves
    // "C:\logs\*.log".
    std::wstring text = Trim(std::wstring_view(specification).substr(0, optionAt));
    if (text.empty()) return spec;

    size_t lastBackslash = text.rfind(L'\\');
    // A colon marks a drive path: "C:\logs\*.log" gives folder "C:\logs\" and pattern "*.log",
    // searched with subfolders only if "/s" was given.
    if (text.find(L':') != std::wstring::npos) {
        if (lastBackslash == std::wstring::npos) return spec;  // "C:name": no folder to search
        spec.kind = FileSpecification::Kind::Folder;
        spec.folder = text.substr(0, lastBackslash + 1);
        spec.pattern = text.substr(lastBackslash + 1);
        return spec;
    }

    // Paths without a drive are always searched with subfolders, whatever the options say.
    spec.withSubfolders = true;
    if (lastBackslash != std::wstring::npos) {
        spec.pattern = text.substr(lastBackslash + 1);
        std::wstring folders = text.substr(0, lastBackslash);
        size_t start = 0;
        // Empty parts from leading or doubled backslashes are skipped: "\Windows\Temp\*.tmp" gives
        // chain {"Windows", "Temp"} and pattern "*.tmp".
        while (start <= folders.size()) {
            size_t end = folders.find(L'\\', start);
            if (end == std::wstring::npos) end = folders.size();
            if (end > start) spec.chain.push_back(folders.substr(start, end - start));
            start = end + 1;
        }
    } else {
        spec.pattern = text;
    }
    // "\name" has no folder names to match: every folder qualifies, as for a bare pattern.
    spec.kind = spec.chain.empty() ? FileSpecification::Kind::WholeDrive : FileSpecification::Kind::Chain;
    return spec;
}

bool IsSystemFolderName(const std::wstring& name) {
    // Any name of at least two characters that starts and ends with "$" counts. The fixed names
    // below are compared without regard to case.
    if (name.size() >= 2 && name.front() == L'$' && name.back() == L'$') return true;
    static const wchar_t* const kNames[] = {L"dllcache", L"ServicePackFiles", L"i386", L"~ETTEMP"};
    for (const wchar_t* known : kNames) {
        if (EqualsNoCase(name, known)) return true;
    }
    return false;
}

std::wstring FileFinder::SystemDriveRoot() {
    {
        std::lock_guard<std::mutex> lock(g_rootOverrideLock);
        if (!g_rootOverride.empty()) return g_rootOverride;
    }
    wchar_t drive[MAX_PATH] = {};
    DWORD chars = ::GetEnvironmentVariableW(L"SystemDrive", drive, MAX_PATH);
    if (chars == 0 || chars >= MAX_PATH) {
        // No SystemDrive in this environment: the drive of the Windows folder is the system drive.
        wchar_t windows[MAX_PATH] = {};
        UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
        if (length < 2 || length >= MAX_PATH) return L"C:\\";
        // The first two characters of the Windows folder are its drive, so "D:\Windows" gives
        // "D:\".
        return std::wstring(windows, 2) + L"\\";
    }
    std::wstring root(drive, chars);
    // SystemDrive "C:" becomes "C:\". A value that already ends in a backslash is kept as it is.
    if (root.back() != L'\\') root += L'\\';
    return root;
}

void FileFinder::SetSystemDriveRootForTesting(const std::wstring& root) {
    std::lock_guard<std::mutex> lock(g_rootOverrideLock);
    g_rootOverride = root;
    // An empty root clears the override. Any other root gets a trailing backslash so names can be
    // appended directly.
    if (!g_rootOverride.empty() && g_rootOverride.back() != L'\\') g_rootOverride += L'\\';
}

void FileFinder::Found(std::wstring path) {
    if (m_onFound) {
        m_onFound(path);
    } else {
        m_results.push_back(std::move(path));
    }
}

void FileFinder::SearchFiles(const std::wstring& specification) {
    Wow64RedirectionGuard redirectionOff(m_view64);
    FileSpecification spec = ParseFileSpecification(specification);

    switch (spec.kind) {
        case FileSpecification::Kind::Invalid:
            WriteLog(InformationLog, L"File specification %s names no folder; nothing searched", specification.c_str());
            return;

        case FileSpecification::Kind::Folder:
            SearchInternal(spec.folder, spec.pattern, spec.withSubfolders, spec.skipSystemFolders);
            return;

        case FileSpecification::Kind::WholeDrive:
            if (!Cancelled()) SearchInternal(SystemDriveRoot(), spec.pattern, true, spec.skipSystemFolders);
            return;

        case FileSpecification::Kind::Chain: {
            std::wstring root = SystemDriveRoot();
            DirectoryListing& listing = DirectoryListing::Global();
            // Chain searches need the complete global listing. EnsureComplete gets the cancel
            // flag, so a stop during its build ends the search without the warning.
            if (!listing.EnsureComplete(m_cancel)) {
                if (!Cancelled()) {
                    WriteLog(WarningLog, L"Global directory listing not available; %s not searched", specification.c_str());
                }
                return;
            }
            // Each folder the listing reports under the root whose trailing names match the chain
            // is searched as a whole tree.
            for (const std::wstring& folder : listing.FoldersEndingWith(root, spec.chain)) {
                if (Cancelled()) return;
                SearchInternal(folder, spec.pattern, true, spec.skipSystemFolders);
            }
            return;
        }
    }
}

void FileFinder::SearchInternal(const std::wstring& folder, const std::wstring& pattern, bool withSubfolders,
                                bool skipSystemFolders) {
    // One line per searched tree: a line per subfolder would push the earlier log out past its size limit.
    WriteLog(InformationLog, L"Inside FileFinder::SearchInternal: File Path is %s. Criteria is %s", folder.c_str(),
             pattern.c_str());

    // With a pattern that matches every name one listing of a folder gives both its files and its
    // subfolders.
    const bool oneListing = withSubfolders && MatchesEveryName(pattern);
    WIN32_FIND_DATAW entry;
    std::vector<std::wstring> pending{LongFolderPath(folder)};
    std::vector<std::wstring> subfolders;
    // pending is a stack, so depth does not grow the call stack. Cancellation is checked before
    // each folder and each entry.
    while (!pending.empty() && !Cancelled()) {
        std::wstring path = std::move(pending.back());
        pending.pop_back();
        if (m_status) m_status->SetDetailText(path + pattern);

        // A narrower pattern gets a listing of its own for files. The "*" listing below still
        // finds the subfolders, which that pattern could hide.
        if (!oneListing) {
            HANDLE find = ::FindFirstFileExW((path + pattern).c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                             nullptr, FIND_FIRST_EX_LARGE_FETCH);
            if (find != INVALID_HANDLE_VALUE) {
                do {
                    if (Cancelled()) break;
                    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) Found(path + entry.cFileName);
                } while (::FindNextFileW(find, &entry));
                ::FindClose(find);
            }
        }
        if (!withSubfolders) continue;

        subfolders.clear();
        HANDLE find = ::FindFirstFileExW((path + L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
            if (Cancelled()) break;
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                if (oneListing) Found(path + entry.cFileName);
                continue;
            }
            if (IsDotEntry(entry.cFileName) || IsLinkFolder(entry)) continue;
            // With "/f", folders IsSystemFolderName recognises are left out together with
            // everything inside them.
            if (skipSystemFolders && IsSystemFolderName(entry.cFileName)) continue;
            subfolders.push_back(path + entry.cFileName + L"\\");
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
        // Depth first in listing order: the first subfolder is searched next.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
    }
}

}  // namespace kyr
