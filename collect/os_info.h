#pragma once
// Facts about the operating system that script conditions compare against, read once when a
// run is prepared, and the installer's component query that path expansion uses.
//
// Threads: DetectOperatingSystem may run on any thread; readers get a copy of the facts.
#include <windows.h>
#include <msi.h>

#include <cstdint>
#include <string>

namespace kyr {

struct OsInfo {
    uint32_t majorVersion = 0;
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;   // on the 9x family only the low 16 bits
    std::wstring servicePack;   // "Service Pack 1"; empty when none
    std::wstring kernel;        // "WINNT" or "WIN9X"
    std::wstring osName;        // "WINNT351", "WINNT4", "WIN2K", "WINXP", "WIN95", "WIN98", "WINME" or empty
    std::wstring osType;        // "WORKSTATION", "SERVER" or "ADVANCEDSERVER"
};

// Reads the version information and the product type into the process-wide facts, and loads
// the installer library's component query. False when the version cannot be read; the facts
// are then empty or zero.
bool DetectOperatingSystem();

// A copy of the process-wide facts; detects them first when no run has done so yet.
OsInfo OperatingSystemFacts();

// OS name for a platform and version: the NT family (ntPlatform) or the 9x family.
std::wstring OsNameFor(bool ntPlatform, uint32_t major, uint32_t minor);
// OS type for the ProductType registry text: "SERVERNT" -> "SERVER", "LANMANNT" ->
// "ADVANCEDSERVER" (any case), anything else -> "WORKSTATION".
std::wstring OsTypeForProductType(const std::wstring& productType);

// MsiLocateComponentW from the system's Msi.dll, loaded by DetectOperatingSystem; null when the
// library or the function is missing (installer-component references then fail).
using MsiLocateComponentWFn = INSTALLSTATE(WINAPI*)(LPCWSTR component, LPWSTR path, LPDWORD chars);
MsiLocateComponentWFn InstallerLocateComponent();

}  // namespace kyr
