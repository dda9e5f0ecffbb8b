/*
 * Builds the client's folder and default result names from LongTempFolder, and keeps the resolver
 * program path in a file-level string that start-up writes once and other code reads.
 */
#include "base/work_folders.h"

#include <windows.h>

#include <cwchar>

#include "base/general_config.h"
#include "win/computer_name.h"
#include "win/fs.h"
#include "win/text.h"

namespace kyr {

namespace {
std::wstring g_resolverPath;
}  // namespace

std::wstring WorkingDataFolder() { return LongTempFolder() + L"~ETTEMP\\"; }

std::wstring DownloadCacheFolder() {
    std::wstring folder = LongTempFolder() + L"~WebKYRCache\\";
    // Unlike WorkingDataFolder, this folder is created on every call before its path is returned.
    CreateFolderChain(folder);
    return folder;
}

std::wstring DefaultResultPath() { return LongTempFolder() + L"Result.xml"; }

std::wstring ArchiveTopFolder(const std::wstring& caseId) {
    std::wstring folder;
    // Each control character or forbidden name character becomes one underscore, so "A/B:1" gives
    // "A_B_1".
    for (wchar_t c : caseId) folder += (c < 0x20 || std::wcschr(L"\\/:*?\"<>|", c)) ? L'_' : c;
    // Windows drops trailing dots and spaces from names; a name of only dots is "." or "..".
    while (!folder.empty() && (folder.back() == L'.' || folder.back() == L' ')) folder.pop_back();
    // An identifier made only of dots or spaces, such as "..", ends up empty here and becomes "0".
    return folder.empty() ? L"0" : folder;
}

std::wstring DefaultArchiveFileName(const std::wstring& computerName, const std::wstring& caseId) {
    // For computer "PC1" and case "a:b.", this gives "PC1_a_b.tgz".
    return computerName + L"_" + ArchiveTopFolder(caseId) + L".tgz";
}

std::wstring DefaultArchiveName(const GeneralConfig& config) {
    return DefaultArchiveFileName(ComputerName(), config.caseid);
}

std::wstring DefaultArchivePath(const GeneralConfig& config) { return LongTempFolder() + DefaultArchiveName(config); }

const std::wstring& ResolverProgramPath() { return g_resolverPath; }

void SetResolverProgramPath(const std::wstring& path) { g_resolverPath = path; }

}  // namespace kyr
