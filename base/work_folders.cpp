#include "base/work_folders.h"

#include <windows.h>

#include "base/general_config.h"
#include "win/fs.h"
#include "win/text.h"

namespace kyr {

namespace {
std::wstring g_resolverPath;
}  // namespace

std::wstring WorkingDataFolder() { return LongTempFolder() + L"~ETTEMP\\"; }

std::wstring DownloadCacheFolder() {
    std::wstring folder = LongTempFolder() + L"~WebKYRCache\\";
    CreateFolderChain(folder);
    return folder;
}

std::wstring DefaultResultPath() { return LongTempFolder() + L"Result.xml"; }

std::wstring DefaultArchiveName(const GeneralConfig& config) {
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD chars = MAX_COMPUTERNAME_LENGTH + 1;
    ::GetComputerNameW(computer, &chars);
    return Format(L"%s_%s.tgz", computer, config.caseid.empty() ? L"0" : config.caseid.c_str());
}

std::wstring DefaultArchivePath(const GeneralConfig& config) { return LongTempFolder() + DefaultArchiveName(config); }

const std::wstring& ResolverProgramPath() { return g_resolverPath; }

void SetResolverProgramPath(const std::wstring& path) { g_resolverPath = path; }

}  // namespace kyr
