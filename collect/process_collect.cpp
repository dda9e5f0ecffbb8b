/*
 * Lists the running processes and writes their names to a result file. Collect reads the system
 * version and picks one enumeration: the process-status functions from psapi.dll on Windows NT
 * 4.0, Toolhelp snapshots on every other version. Either one fills a vector of executable names
 * and checks CancelRequested between processes. Collect then strips folder and extension with
 * ProcessLineName, ends each line with CRLF and writes the text converted by WideToAnsi. All
 * enumeration functions are looked up by name at run time, so a system lacking them reports
 * failure instead of the program failing to load.
 */
#include "collect/process_collect.h"

#include <psapi.h>
#include <tlhelp32.h>

#include "base/log.h"
#include "win/dll_loader.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// Both libraries are looked up at run time: the process-status library is absent on a plain
// NT 4.0, and Toolhelp exists in kernel32 only from Windows 2000 on.
template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
    // A null module, such as psapi.dll failing to load, gives a null function, which the callers
    // treat as unavailable.
    return module ? reinterpret_cast<Fn>(::GetProcAddress(module, name)) : nullptr;
}

bool WriteAnsiFile(const std::wstring& path, const std::string& bytes) {
    // OPEN_ALWAYS followed by SetEndOfFile at offset zero empties any file left by an earlier run
    // before writing.
    UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || !::SetEndOfFile(file.get())) {
        WriteLog(ErrorLog, L"Failed to create %s Error %u", path.c_str(), static_cast<unsigned>(::GetLastError()));
        return false;
    }
    DWORD written = 0;
    // A short write counts as a failure.
    if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        WriteLog(ErrorLog, L"Failed to write %s Error %u", path.c_str(), static_cast<unsigned>(::GetLastError()));
        return false;
    }
    return true;
}

}  // namespace

std::wstring CKYRProcessCollect::ProcessLineName(const std::wstring& exeName) {
    // The folder is removed first, so a dot in a folder name never cuts the name; a name without a
    // dot is kept whole.
    size_t slash = exeName.find_last_of(L'\\');
    std::wstring name = slash == std::wstring::npos ? exeName : exeName.substr(slash + 1);
    size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos) name.resize(dot);
    return name;
}

bool CKYRProcessCollect::EnumerateWithProcessStatus(std::vector<std::wstring>& names) {
    using EnumProcessesFn = BOOL(WINAPI*)(DWORD*, DWORD, DWORD*);
    using EnumProcessModulesFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
    using GetModuleBaseNameFn = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);

    // Held for the length of this function; the looked-up pointers are used only inside it.
    UniqueHModule library(LoadSystemLibrary(L"psapi.dll"));
    auto enumProcesses = Lookup<EnumProcessesFn>(library.get(), "EnumProcesses");
    auto enumModules = Lookup<EnumProcessModulesFn>(library.get(), "EnumProcessModules");
    auto baseName = Lookup<GetModuleBaseNameFn>(library.get(), "GetModuleBaseNameW");
    if (!enumProcesses || !enumModules || !baseName) {
        WriteLog(ErrorLog, L"Process status functions are not available");
        return false;
    }

    // Room for 1024 process ids; EnumProcesses fills only as many as fit.
    DWORD ids[1024];
    DWORD bytes = 0;
    if (!enumProcesses(ids, sizeof(ids), &bytes)) return true;  // the library works; nothing listed
    // The returned byte count divided by four is the number of ids filled in; 40 bytes mean 10
    // processes.
    DWORD count = bytes / sizeof(DWORD);
    for (DWORD i = 0; i < count && !CancelRequested(); ++i) {
        // Processes that cannot be opened with these rights, such as the idle process, are skipped
        // and get no line.
        UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]));
        if (!process) continue;
        HMODULE module = nullptr;
        DWORD needed = 0;
        wchar_t name[MAX_PATH] = {};
        // Only the first module is asked for, which is the process's executable; its base name
        // becomes the line.
        if (enumModules(process.get(), &module, sizeof(module), &needed) &&
            baseName(process.get(), module, name, MAX_PATH)) {
            names.emplace_back(name);
        }
    }
    return true;
}

bool CKYRProcessCollect::EnumerateWithSnapshot(std::vector<std::wstring>& names) {
    using CreateSnapshotFn = HANDLE(WINAPI*)(DWORD, DWORD);
    using ProcessWalkFn = BOOL(WINAPI*)(HANDLE, PROCESSENTRY32W*);

    // Kernel32 is always loaded in the process, so a module handle is enough and nothing needs
    // freeing.
    HMODULE kernel = ::GetModuleHandleW(L"KERNEL32.DLL");
    auto createSnapshot = Lookup<CreateSnapshotFn>(kernel, "CreateToolhelp32Snapshot");
    auto first = Lookup<ProcessWalkFn>(kernel, "Process32FirstW");
    auto next = Lookup<ProcessWalkFn>(kernel, "Process32NextW");
    if (!createSnapshot || !first || !next) {
        WriteLog(ErrorLog, L"Toolhelp functions are not available");
        return false;
    }

    UniqueFile snapshot(createSnapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        WriteLog(ErrorLog, L"CreateToolhelp32Snapshot failed %u", static_cast<unsigned>(::GetLastError()));
        return false;
    }
    PROCESSENTRY32W entry{};
    // dwSize must be set before the first walk call, and is set again before each later one.
    entry.dwSize = sizeof(entry);
    if (!first(snapshot.get(), &entry)) {
        WriteLog(ErrorLog, L"Process32First failed %u", static_cast<unsigned>(::GetLastError()));
        return false;
    }
    do {
        // Forces a terminator into the fixed-size name field before it is copied.
        entry.szExeFile[MAX_PATH - 1] = L'\0';
        std::wstring exe = entry.szExeFile;
        size_t slash = exe.find_last_of(L'\\');
        // Any folder in the name is dropped here; ProcessLineName also drops it.
        names.push_back(slash == std::wstring::npos ? exe : exe.substr(slash + 1));
        entry.dwSize = sizeof(entry);
    } while (!CancelRequested() && next(snapshot.get(), &entry));
    return true;
}

bool CKYRProcessCollect::Collect(const std::wstring& target, const std::wstring& label) {
    (void)target;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    BOOL haveVersion = ::GetVersionExW(&version);
#pragma GCC diagnostic pop
    if (!haveVersion) {
        WriteLog(ErrorLog, L"GetVersionEx failed %u", static_cast<unsigned>(::GetLastError()));
        return false;
    }

    std::vector<std::wstring> names;
    // Only NT 4.0 exactly takes the process-status path. Any other version, including NT 3.51 and
    // the 9x family, uses Toolhelp, which returns false where kernel32 lacks it.
    bool nt4 = version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 4 &&
               version.dwMinorVersion == 0;
    bool enumerated = nt4 ? EnumerateWithProcessStatus(names) : EnumerateWithSnapshot(names);
    // A cancelled run writes no file and still reports success; this is checked before enumeration
    // failure.
    if (CancelRequested()) return true;
    if (!enumerated) return false;

    std::wstring text;
    for (const std::wstring& name : names) {
        text += ProcessLineName(name);
        text += L"\r\n";
    }
    // The label is the file name as given; no extension is added.
    return WriteAnsiFile(resultFolder + label, WideToAnsi(text));
}

}  // namespace kyr
