#include "products/scanner_library.h"

#include "base/log.h"
#include "win/secure_create.h"
#include "win/text.h"

namespace kyr {

namespace {

// Only a file on a local fixed drive stays what it was between the signature check and the
// loading while it is held open: a share's server answers every read as it likes, and a
// relative folder follows the current folder.
bool OnLocalFixedDrive(const std::wstring& path) {
    if (path.size() < 3 || path[1] != L':' || path[2] != L'\\') return false;
    const wchar_t drive = path[0];
    if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z'))) return false;
    const wchar_t root[] = {drive, L':', L'\\', L'\0'};
    return ::GetDriveTypeW(root) == DRIVE_FIXED;
}

// The path of the held file itself, without the links and junctions that led to it; a
// "\\?\" prefix before a drive letter is dropped. Empty when the platform does not answer.
std::wstring HeldFilePath(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    DWORD chars = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (chars >= path.size()) {
        path.assign(chars + 1, L'\0');
        chars = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    }
    if (chars == 0 || chars >= path.size()) return {};
    path.resize(chars);
    if (path.compare(0, 4, L"\\\\?\\") == 0 && path.size() > 6 && path[5] == L':') path.erase(0, 4);
    return path;
}

}  // namespace

std::optional<ScannerVersions> ReadScannerVersions(const std::wstring& folder) {
    std::wstring path = Trim(folder);
    if (path.empty()) return std::nullopt;
    if (path.back() != L'\\') path += L'\\';
    path += L"vdscan32.dll";
    if (!OnLocalFixedDrive(path)) {
        WriteLog(ErrorLog, L"Scanner library %s refused: not on a local fixed drive", path.c_str());
        return std::nullopt;
    }
    // Held open without write or delete sharing from before the check until the library is
    // loaded, and checked and loaded under the path of the held file itself, so the file that
    // was checked is the file that is mapped.
    HANDLE hold = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    struct Holder {
        HANDLE handle;
        ~Holder() {
            if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
        }
    } holder{hold};
    const DWORD openError = hold == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
    if (openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND) {
        WriteLog(ErrorLog, L"Scanner library %s not present", path.c_str());
        return std::nullopt;
    }
    if (hold == INVALID_HANDLE_VALUE) {
        WriteLog(ErrorLog, L"Scanner library %s cannot be held for loading, error %u", path.c_str(), static_cast<unsigned>(openError));
        return std::nullopt;
    }
    const std::wstring held = HeldFilePath(hold);
    if (!OnLocalFixedDrive(held)) {
        WriteLog(ErrorLog, L"Scanner library %s refused: not on a local fixed drive", path.c_str());
        return std::nullopt;
    }
    DWORD check = VerifyModule(held);
    if (check == ERROR_FILE_NOT_FOUND) {
        WriteLog(ErrorLog, L"Scanner library %s not present", path.c_str());
        return std::nullopt;
    }
    if (check != ERROR_SUCCESS) {
        WriteLog(ErrorLog, L"Scanner library %s refused by the signature check, error %u", path.c_str(), static_cast<unsigned>(check));
        return std::nullopt;
    }
    // The library's own imports come from its folder and the system folder only, never from the
    // current folder or PATH.
    HMODULE library =
        ::LoadLibraryExW(held.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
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
