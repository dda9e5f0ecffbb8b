/*
 * Detects the operating system's version, platform and product type and keeps them in process-wide
 * state guarded by g_lock. It also loads MsiLocateComponentW from the system Msi.dll on first
 * need. Each public function takes g_lock and then calls the Locked helpers, which assume it is
 * held. OperatingSystemFacts detects only on its first call, while DetectOperatingSystem detects
 * again on every call. Detection also loads the installer query, so Msi.dll is tried at most once,
 * whichever function comes first.
 */
#include "collect/os_info.h"

#include <cwchar>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "win/dll_loader.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

std::mutex g_lock;
OsInfo g_facts;
// Set before detection runs, so a failed detection is not retried by OperatingSystemFacts, which
// then returns default facts.
bool g_detected = false;
bool g_msiLoaded = false;
MsiLocateComponentWFn g_locateComponent = nullptr;

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

// The version as the system knows it. RtlGetVersion answers truthfully whatever the program's
// manifest declares; GetVersionExW (the fallback) reports 6.2 to undeclared programs on later
// systems, which would make every newer build look like Windows 8.
bool ReadVersion(OSVERSIONINFOEXW& info) {
    // The structure is reset before each attempt, so the fallback never sees fields left by a
    // failed RtlGetVersion call.
    info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(::GetProcAddress(ntdll, "RtlGetVersion"));
        if (rtlGetVersion && rtlGetVersion(&info) == 0) return true;
    }
    info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    return ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)) != FALSE;
}

std::wstring ReadProductType() {
    UniqueHKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_QUERY_VALUE,
                        key.put()) != ERROR_SUCCESS) {
        return {};
    }
    DWORD type = 0, bytes = 0;
    if (::RegQueryValueExW(key.get(), L"ProductType", nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    // Room for a terminator the stored data may lack.
    std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 2, L'\0');
    // The capacity stops one character short of the buffer, so the last wchar_t stays zero and the
    // string below always ends.
    DWORD capacity = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
    if (::RegQueryValueExW(key.get(), L"ProductType", nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &capacity) !=
        ERROR_SUCCESS) {
        return {};
    }
    return std::wstring(text.data());
}

void LoadInstallerQueryLocked() {
    if (g_msiLoaded) return;
    // Set first, so a failed load or a missing export is tried and logged only once; later calls
    // just return the null pointer.
    g_msiLoaded = true;
    // From the system folder only, never from the current or the program's folder.
    HMODULE msi = LoadSystemLibrary(L"Msi.dll");  // kept for the life of the process
    if (!msi) {
        const DWORD error = ::GetLastError();
        WriteLog(ErrorLog, L"Failed to load %s\\Msi.dll Error %u", SystemLibraryFolder().c_str(), error);
        return;
    }
    g_locateComponent = reinterpret_cast<MsiLocateComponentWFn>(::GetProcAddress(msi, "MsiLocateComponentW"));
    if (!g_locateComponent) WriteLog(ErrorLog, L"MsiLocateComponentW not found in Msi.dll");
}

bool DetectLocked() {
    // Cleared first, so a failed version read leaves default facts rather than those of an earlier
    // detection.
    g_facts = OsInfo{};
    g_detected = true;
    LoadInstallerQueryLocked();

    OSVERSIONINFOEXW info;
    if (!ReadVersion(info)) {
        WriteLog(ErrorLog, L"Failed to read the operating system version Error %u", ::GetLastError());
        return false;
    }
    OsInfo facts;
    facts.majorVersion = info.dwMajorVersion;
    facts.minorVersion = info.dwMinorVersion;
    facts.buildNumber = info.dwBuildNumber;
    facts.servicePack.assign(info.szCSDVersion, wcsnlen(info.szCSDVersion, std::size(info.szCSDVersion)));
    facts.osType = L"WORKSTATION";
    bool nt = info.dwPlatformId == VER_PLATFORM_WIN32_NT;
    facts.osName = OsNameFor(nt, facts.majorVersion, facts.minorVersion);
    if (nt) {
        facts.kernel = L"WINNT";
        // Only NT systems read the product type; 9x systems keep WORKSTATION.
        facts.osType = OsTypeForProductType(ReadProductType());
    } else {
        facts.kernel = L"WIN9X";
        // Keeps only the low 16 bits of the build number on 9x.
        facts.buildNumber &= 0xFFFF;
    }
    g_facts = facts;
    WriteLog(InformationLog, L"Operating system %u.%u build %u [%s] %s %s %s", facts.majorVersion, facts.minorVersion,
             facts.buildNumber, facts.servicePack.c_str(), facts.kernel.c_str(), facts.osName.c_str(), facts.osType.c_str());
    return true;
}

}  // namespace

std::wstring OsNameFor(bool ntPlatform, uint32_t major, uint32_t minor) {
    if (ntPlatform) {
        if (major == 3 && minor == 51) return L"WINNT351";
        if (major <= 3) return {};
        if (major == 4) return L"WINNT4";
        if (major == 5 && minor == 0) return L"WIN2K";
        // Every NT version after 5.0 lands here; for example, 6.1 and 10.0 both give WINXP. NT
        // below version 4 other than 3.51 gives an empty name.
        return L"WINXP";
    }
    if (major < 4) return {};
    if (major == 4 && minor < 10) return L"WIN95";
    // Example: 4.10 gives WIN98, while 4.90 and any major version above 4 give WINME.
    if (major == 4 && minor < 90) return L"WIN98";
    return L"WINME";
}

std::wstring OsTypeForProductType(const std::wstring& productType) {
    if (EqualsNoCase(productType, L"SERVERNT")) return L"SERVER";
    if (EqualsNoCase(productType, L"LANMANNT")) return L"ADVANCEDSERVER";
    // Any other text gives WORKSTATION, including the empty string returned when the registry read
    // fails.
    return L"WORKSTATION";
}

bool DetectOperatingSystem() {
    std::lock_guard<std::mutex> lock(g_lock);
    return DetectLocked();
}

OsInfo OperatingSystemFacts() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_detected) DetectLocked();
    return g_facts;
}

MsiLocateComponentWFn InstallerLocateComponent() {
    std::lock_guard<std::mutex> lock(g_lock);
    LoadInstallerQueryLocked();
    return g_locateComponent;
}

}  // namespace kyr
