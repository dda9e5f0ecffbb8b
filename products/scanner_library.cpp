#include "products/scanner_library.h"

#include "base/log.h"
#include "win/secure_create.h"
#include "win/text.h"

namespace kyr {

std::optional<ScannerVersions> ReadScannerVersions(const std::wstring& folder) {
    std::wstring path = Trim(folder);
    if (path.empty()) return std::nullopt;
    if (path.back() != L'\\') path += L'\\';
    path += L"vdscan32.dll";
    // Held open without write or delete sharing from before the check until the library is
    // loaded, so the file that was checked is the file that is mapped.
    HANDLE hold = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    struct Holder {
        HANDLE handle;
        ~Holder() {
            if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
        }
    } holder{hold};
    DWORD check = VerifyModule(path);
    if (check == ERROR_FILE_NOT_FOUND) {
        WriteLog(ErrorLog, L"Scanner library %s not present", path.c_str());
        return std::nullopt;
    }
    if (check != ERROR_SUCCESS) {
        WriteLog(ErrorLog, L"Scanner library %s refused by the signature check, error %u", path.c_str(), static_cast<unsigned>(check));
        return std::nullopt;
    }
    if (hold == INVALID_HANDLE_VALUE) {
        WriteLog(ErrorLog, L"Scanner library %s cannot be held for loading, error %u", path.c_str(), static_cast<unsigned>(::GetLastError()));
        return std::nullopt;
    }
    HMODULE library = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) {
        WriteLog(ErrorLog, L"Scanner library %s cannot be loaded, error %u", path.c_str(), static_cast<unsigned>(::GetLastError()));
        return std::nullopt;
    }
    using InitialiseFn = LONG(WINAPI*)(VdScanVersions*);
    using CloseFn = void(WINAPI*)();
    auto initialise = reinterpret_cast<InitialiseFn>(::GetProcAddress(library, "AVInitialise"));
    auto close = reinterpret_cast<CloseFn>(::GetProcAddress(library, "AVClose"));
    std::optional<ScannerVersions> result;
    if (!initialise || !close) {
        WriteLog(ErrorLog, L"Scanner library %s lacks AVInitialise or AVClose", path.c_str());
    } else {
        VdScanVersions versions{};
        versions.size = sizeof(versions);
        LONG status = initialise(&versions);
        if (status == 0) {
            result = ScannerVersions{
                Format(L"%d.%d.%d", static_cast<int>(versions.engineMajor), static_cast<int>(versions.engineMinor),
                       static_cast<int>(versions.engineBuild)),
                Format(L"%d.%d.%d", static_cast<int>(versions.datMajor), static_cast<int>(versions.datMinor),
                       static_cast<int>(versions.datBuild))};
        } else {
            WriteLog(ErrorLog, L"Scanner library %s: AVInitialise failed with %ld", path.c_str(), static_cast<long>(status));
        }
        close();
    }
    ::FreeLibrary(library);
    return result;
}

}  // namespace kyr
