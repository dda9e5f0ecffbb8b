#include "win/dll_loader.h"

#include <delayimp.h>

#include <cwchar>

namespace kyr {
namespace {

// LoadLibraryExW's LOAD_LIBRARY_SEARCH_* flags came with the same update as
// SetDefaultDllDirectories; AddDllDirectory is the documented sign that they are understood.
bool SearchFlagsSupported() {
    static const bool supported = [] {
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        return kernel && ::GetProcAddress(kernel, "AddDllDirectory") != nullptr;
    }();
    return supported;
}

bool IsBareFileName(const wchar_t* name) {
    return name && *name && !std::wcspbrk(name, L"\\/:");
}

// Whether the active activation context (the program's manifest) binds the name to a
// side-by-side assembly, as it binds comctl32.dll to the version 6 common controls.
bool BoundByManifest(const wchar_t* name) {
    ACTCTX_SECTION_KEYED_DATA data{};
    data.cbSize = sizeof(data);
    return ::FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, name, &data) != FALSE;
}

// Hook of the delay-load helper: every delay-loaded DLL comes from the system folder. Without
// it the helper would call LoadLibrary with the bare name, which searches the program's folder
// wherever the default DLL directories are not set (test programs, systems without the call).
FARPROC WINAPI DelayLoadNotify(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary || !info || !info->szDll) return nullptr;
    wchar_t name[MAX_PATH] = {};
    size_t i = 0;
    for (; info->szDll[i] && i + 1 < MAX_PATH; ++i) name[i] = static_cast<unsigned char>(info->szDll[i]);
    HMODULE module = info->szDll[i] ? nullptr : LoadSystemLibrary(name);
    if (!module) {
        // The helper's own failure, raised here so that it does not go on to search by bare name.
        info->dwLastError = ::GetLastError();
        ULONG_PTR arguments[1] = {reinterpret_cast<ULONG_PTR>(info)};
        ::RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, arguments);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(module);
}

}  // namespace

DWORD RestrictDllSearchToSystemFolder() {
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto setDefault = kernel ? reinterpret_cast<SetDefaultDllDirectoriesFn>(
                                   reinterpret_cast<void*>(::GetProcAddress(kernel, "SetDefaultDllDirectories")))
                             : nullptr;
    if (setDefault && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) return ERROR_SUCCESS;
    const DWORD error = setDefault ? ::GetLastError() : ERROR_PROC_NOT_FOUND;
    ::SetDllDirectoryW(L"");  // the current folder, at least, is no longer searched
    return error;
}

std::wstring SystemLibraryFolder() {
    wchar_t folder[MAX_PATH] = {};
    UINT chars = 0;
#ifndef _WIN64
    // Fails with ERROR_CALL_NOT_IMPLEMENTED on 32-bit Windows, where System32 is the one folder.
    chars = ::GetSystemWow64DirectoryW(folder, MAX_PATH);
    if (chars >= MAX_PATH) chars = 0;
#endif
    if (chars == 0) chars = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (chars == 0 || chars >= MAX_PATH) return {};
    std::wstring result(folder, chars);
    while (!result.empty() && (result.back() == L'\\' || result.back() == L'/')) result.pop_back();
    return result;
}

HMODULE LoadSystemLibrary(const wchar_t* fileName) {
    if (!IsBareFileName(fileName)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Named without a path, such a DLL comes from its assembly, which the loader looks at before
    // any folder; by full path it would come from the system folder in its older version.
    if (BoundByManifest(fileName)) {
        return ::LoadLibraryExW(fileName, nullptr, SearchFlagsSupported() ? LOAD_LIBRARY_SEARCH_SYSTEM32 : 0);
    }
    const std::wstring folder = SystemLibraryFolder();
    if (folder.empty()) {
        if (::GetLastError() == ERROR_SUCCESS) ::SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    const std::wstring path = folder + L"\\" + fileName;
    // The DLL's own imports are looked for beside it, in the system folder, first.
    const DWORD flags = SearchFlagsSupported() ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                                               : LOAD_WITH_ALTERED_SEARCH_PATH;
    return ::LoadLibraryExW(path.c_str(), nullptr, flags);
}

}  // namespace kyr

// Read by the delay-load helper of the C runtime (a definition here takes the place of its
// empty default).
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = kyr::DelayLoadNotify;
}
