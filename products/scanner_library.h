#pragma once
// The vendor's scanner library "vdscan32.dll", asked for its engine and DAT versions.
//
// As this program calls it, the library exports (undecorated, stdcall):
//   LONG AVInitialise(VdScanVersions* versions)   0 on success, with the versions filled in
//   void AVClose()                                ends what AVInitialise started
// It is loaded only from the folder given and only when its signature passes the check of
// component modules; otherwise it is never mapped into the process.
#include <windows.h>

#include <optional>
#include <string>

namespace kyr {

struct VdScanVersions {
    DWORD size;  // sizeof(VdScanVersions), set by the caller
    DWORD engineMajor, engineMinor, engineBuild;
    DWORD datMajor, datMinor, datBuild;
};

struct ScannerVersions {
    std::wstring engine;  // "%d.%d.%d"
    std::wstring dat;
};

// Both versions from folder\vdscan32.dll; nullopt (logged) when the library is not on a local
// fixed drive, is missing, fails the signature check, cannot be loaded, lacks its exports or
// does not answer.
std::optional<ScannerVersions> ReadScannerVersions(const std::wstring& folder);

}  // namespace kyr
