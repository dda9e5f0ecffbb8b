/*
 * Expands the four kinds of reference in script values and keeps the process-wide table of path
 * variables. ExpandScriptValue runs ExpandKind once for each entry of kReferenceKinds, in table
 * order. ExpandKind hands the text between each pair of delimiters to that kind's resolver, which
 * reads the environment, the registry, the installer's component query or the variable table.
 * PreparePathVariables fills the folder variables and loads the component query through
 * LoadInstallerComponentQuery; until that has run, component references fail. Every read and write
 * of the table holds g_variablesLock.
 */
#include "collect/path_variables.h"

#include "win/registry.h"

#include <windows.h>
#include <msi.h>
#include <shlobj.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/work_folders.h"
#include "collect/resolver_client.h"
#include "collect/wow64.h"
#include "win/dll_loader.h"
#include "win/fs.h"
#include "win/text.h"
#include "win/unique_handle.h"

namespace kyr {

namespace {

// Guards g_variables; each function here holds it for a single lookup, insert or erase.
std::mutex g_variablesLock;
std::map<std::wstring, std::wstring> g_variables;

using MsiLocateComponentFn = INSTALLSTATE(WINAPI*)(LPCWSTR, LPWSTR, LPDWORD);
// Stored once, inside the call_once in LoadInstallerComponentQuery, and read by
// ResolveInstallerComponent without the once flag, hence atomic. It stays null until loaded, or
// when the lookup failed.
std::atomic<MsiLocateComponentFn> g_msiLocateComponent{nullptr};
std::once_flag g_msiLoadOnce;

// Used when a folder could not be determined, so that a later $NAME$ reference fails in
// ResolvePathVariable instead of giving an old value.
void RemovePathVariable(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(g_variablesLock);
    g_variables.erase(name);
}

// --- Resolvers: each turns the name between two delimiters into its text, or fails. ---

bool ResolveEnvironment(const std::wstring& reference, std::wstring& result) {
    // A copy, because StripView64Prefix takes the marker off the text it is given.
    std::wstring name = reference;
    // "%64NAME%" is NAME on the 64-bit side. Only a leading "64" is the marker: names such as
    // PROCESSOR_ARCHITEW6432 merely contain the digits.
    const bool want64 = StripView64Prefix(name);
    // A reference of just "64" leaves no name and fails.
    if (name.empty()) return false;
    // Under WOW64 the 64-bit side's environment is asked through ResolveEnvironmentVariable64. On
    // a 32-bit system, or in a native process, the marker is dropped and this process's own
    // environment is read.
    if (want64 && RunningUnderWow64()) return ResolveEnvironmentVariable64(name, result);

    std::vector<wchar_t> buffer(MAX_PATH);
    // Four tries cover a variable that grows between the size query and the read; after that the
    // reference fails.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD chars = ::GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        // An empty variable also returns zero, so it fails just like an unset one.
        if (chars == 0) return false;
        // On success the count excludes the terminator and is below the buffer size. When the
        // buffer is too small, the count is the size needed including the terminator, for example
        // 300 for a 299-character value read into 260 characters.
        if (chars < buffer.size()) {
            result.assign(buffer.data(), chars);
            return true;
        }
        buffer.resize(chars);  // the size asked for, terminator included
    }
    return false;
}


// Splits at the first and last backslash. "64HKLM\Software\X\Path" gives root "64HKLM" (then HKLM
// in the 64-bit view), key "Software\X" and value "Path". "HKLM\Path" gives an empty key path,
// which opens the root itself.
bool ResolveRegistry(const std::wstring& reference, std::wstring& result) {
    const size_t first = reference.find(L'\\');
    if (first == std::wstring::npos) return false;
    const size_t last = reference.rfind(L'\\');
    std::wstring root = reference.substr(0, first);
    const std::wstring keyPath = last > first ? reference.substr(first + 1, last - first - 1) : std::wstring();
    // A reference ending in a backslash gives an empty value name, which reads the key's default
    // value.
    const std::wstring valueName = reference.substr(last + 1);

    const bool want64 = StripView64Prefix(root);
    HKEY rootKey = PredefinedKeyByName(root);
    if (!rootKey) return false;

    UniqueHKey key;
    if (::RegOpenKeyExW(rootKey, keyPath.c_str(), 0, KEY_QUERY_VALUE | RegistryViewFlag(want64), key.put()) !=
        ERROR_SUCCESS) {
        return false;
    }
    // The data is read as text; the buffer has room for one more character than the data, so the
    // text always ends in a zero even when the stored string does not.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD bytes = 0;
        // The first call asks only for the size in bytes. The type is not checked, so any data is
        // read as wide text.
        if (::RegQueryValueExW(key.get(), valueName.c_str(), nullptr, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
            return false;
        }
        // Example: 10 bytes give 7 characters and a read capacity of 12 bytes, so the 7th
        // character stays zero. An odd count such as 11 bytes also fits in those 12.
        std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, L'\0');
        DWORD capacity = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
        LSTATUS status = ::RegQueryValueExW(key.get(), valueName.c_str(), nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(buffer.data()), &capacity);
        if (status == ERROR_MORE_DATA) continue;  // the value grew between the two calls
        if (status != ERROR_SUCCESS) return false;
        result.assign(buffer.data());
        return true;
    }
    return false;
}

// Fails without the component query, that is before LoadInstallerComponentQuery has run or when
// Msi.dll lacks the function.
bool ResolveInstallerComponent(const std::wstring& reference, std::wstring& result) {
    MsiLocateComponentFn locate = g_msiLocateComponent.load();
    if (!locate) return false;
    // ExpandKind took the braces as delimiters, so they are put back to form the component code.
    const std::wstring component = L"{" + reference + L"}";
    constexpr DWORD kLargestBuffer = 1u << 16;
    // Tries buffers of 256, 512 and so on up to 65536 characters, nine tries in all; a longer path
    // fails.
    for (DWORD size = 256; size <= kLargestBuffer; size *= 2) {
        // One extra zeroed character, never offered to the call, keeps the text terminated.
        std::vector<wchar_t> buffer(size + 1, L'\0');
        DWORD chars = size;
        INSTALLSTATE state = locate(component.c_str(), buffer.data(), &chars);
        if (state == INSTALLSTATE_MOREDATA) continue;
        // Only a component installed locally yields a path; absent, advertised and source states
        // all fail the reference.
        if (state != INSTALLSTATE_LOCAL) return false;
        result.assign(buffer.data());
        return true;
    }
    return false;
}

// An empty variable counts as unresolved, just like an unset one.
bool ResolvePathVariable(const std::wstring& reference, std::wstring& result) {
    std::optional<std::wstring> value = GetPathVariable(reference);
    if (!value || value->empty()) return false;
    result = *value;
    return true;
}

// --- Expansion ---

struct ReferenceKind {
    wchar_t open;
    wchar_t close;
    // Text searched for anywhere in the value to decide whether it used a 64-bit form.
    const wchar_t* marker64;
    // Turns the text between the delimiters into its value; returning false makes the whole
    // expansion fail.
    bool (*resolve)(const std::wstring& reference, std::wstring& result);
};

// Order matters: text inserted by one kind is scanned by the kinds below it. A registry value
// holding $PFILES$ is therefore expanded, but one holding %TEMP% is left as it is.
constexpr ReferenceKind kReferenceKinds[] = {
    {L'%', L'%', L"%64", ResolveEnvironment},
    {L'[', L']', L"[64", ResolveRegistry},
    {L'{', L'}', L"{64", ResolveInstallerComponent},
    {L'$', L'$', L"$64", ResolvePathVariable},
};

// Braces that follow "CLSID\" hold a class identifier, not an installer component.
bool IsClassIdentifierAt(const std::wstring& text, size_t openBrace) {
    // Compares the six characters before the brace without regard to case; a brace nearer the
    // start than that cannot qualify.
    static constexpr std::wstring_view kClsid = L"CLSID\\";
    return openBrace >= kClsid.size() &&
           EqualsNoCase(std::wstring_view(text).substr(openBrace - kClsid.size(), kClsid.size()), kClsid);
}

// Expands every reference of one kind, left to right. Text inserted by a reference is not
// scanned again by the same kind (only by the kinds after it).
bool ExpandKind(std::wstring& text, const ReferenceKind& kind, bool& used64) {
    // Searched in the whole text before this kind expands anything, so the flag is set even for
    // references that later fail to resolve.
    if (text.find(kind.marker64) != std::wstring::npos) used64 = true;
    size_t from = 0;
    for (;;) {
        const size_t open = text.find(kind.open, from);
        if (open == std::wstring::npos) return true;
        // An opening delimiter with no partner leaves the rest of the text as it is.
        const size_t close = text.find(kind.close, open + 1);
        if (close == std::wstring::npos) return true;
        // Example: "50%%" becomes "50%". Scanning resumes after the kept "%", so it is not paired
        // with a later one.
        if (close == open + 1) {
            text.erase(close, 1);  // a doubled delimiter stands for itself
            from = open + 1;
            continue;
        }
        // The identifier stays in place and the scan goes on after its closing brace.
        if (kind.open == L'{' && IsClassIdentifierAt(text, open)) {
            from = close + 1;
            continue;
        }
        const std::wstring reference = text.substr(open + 1, close - open - 1);
        std::wstring resolved;
        if (!kind.resolve(reference, resolved)) {
            WriteLog(InformationLog, L"Unable to resolve the reference %c%s%c", kind.open, reference.c_str(),
                     kind.close);
            // Stops at the first unresolved reference. The text keeps the expansions made so far,
            // and this reference and later ones stay as written.
            return false;
        }
        text.replace(open, close - open + 1, resolved);
        // Resumes after the inserted text, so delimiters inside a resolved value are never
        // expanded again by this kind.
        from = open + resolved.size();
    }
}

// A failed call, or a path that fills the 512-character buffer, gives empty text, which SetOrClear
// treats as undetermined.
std::wstring WindowsFolder() {
    wchar_t buffer[512] = {};
    UINT chars = ::GetWindowsDirectoryW(buffer, ARRAYSIZE(buffer));
    if (chars == 0 || chars >= ARRAYSIZE(buffer)) return {};
    return std::wstring(buffer, chars);
}

std::wstring ProgramFilesFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
    return buffer;
}

// Sets the variable, or removes it when there is no value to give it.
bool SetOrClear(const wchar_t* name, const std::wstring& value) {
    // Empty text is the only failure signal from the folder lookups. An empty value is therefore
    // logged and the variable removed, rather than set to empty text.
    if (value.empty()) {
        WriteLog(ErrorLog, L"Failed to determine the path variable %s", name);
        RemovePathVariable(name);
        return false;
    }
    SetPathVariable(name, value);
    return true;
}

}  // namespace

void SetPathVariable(const std::wstring& name, const std::wstring& value) {
    std::lock_guard<std::mutex> lock(g_variablesLock);
    g_variables[name] = value;
}

std::optional<std::wstring> GetPathVariable(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(g_variablesLock);
    auto found = g_variables.find(name);
    if (found == g_variables.end()) return std::nullopt;
    return found->second;
}

bool LoadInstallerComponentQuery() {
    std::call_once(g_msiLoadOnce, [] {
        // Kept loaded for the life of the process: expansions may run at any time after.
        HMODULE msi = LoadSystemLibrary(L"Msi.dll");
        if (!msi) {
            WriteLog(WarningLog, L"Failed to load Msi.dll Error %lu", ::GetLastError());
            return;
        }
        auto locate = reinterpret_cast<MsiLocateComponentFn>(::GetProcAddress(msi, "MsiLocateComponentW"));
        if (!locate) WriteLog(WarningLog, L"MsiLocateComponentW not found in Msi.dll");
        g_msiLocateComponent.store(locate);
    });
    return g_msiLocateComponent.load() != nullptr;
}

bool PreparePathVariables() {
    // Every variable is attempted even after an earlier one fails; complete records whether all of
    // them succeeded.
    bool complete = true;
    const std::wstring programFiles = ProgramFilesFolder();
    const std::wstring windows = WindowsFolder();

    bool wow64 = false;
    // When the check itself fails, the machine is treated as 32-bit, so the 64 variables get the
    // 32-bit folders.
    if (!IsWow64(wow64)) wow64 = false;  // logged; treated as a 32-bit machine
    if (wow64) {
        std::wstring programFiles64, windows64;
        // Under WOW64 this process sees the 32-bit folders, so the 64-bit ones are asked of the
        // resolver by folder name. A failure empties the text, and SetOrClear then removes the
        // variable.
        if (!ResolveSpecialFolder64(L"CSIDL_PROGRAM_FILES", programFiles64)) programFiles64.clear();
        if (!ResolveSpecialFolder64(L"CSIDL_WINDOWS", windows64)) windows64.clear();
        complete &= SetOrClear(L"64PFILES", programFiles64);
        complete &= SetOrClear(L"64SYSVOL", windows64);
    } else {
        // Without WOW64 there is one view, so the 64 forms name the same folders.
        complete &= SetOrClear(L"64PFILES", programFiles);
        complete &= SetOrClear(L"64SYSVOL", windows);
    }
    complete &= SetOrClear(L"PFILES", programFiles);
    complete &= SetOrClear(L"SYSVOL", windows);

    const std::wstring dataFolder = WorkingDataFolder();
    if (!CreateFolderChain(dataFolder)) {
        WriteLog(ErrorLog, L"Failed to create data root path %s Error %lu", dataFolder.c_str(), ::GetLastError());
        complete = false;
    }
    // DATADIR is set even when the folder could not be created; only the return value reports that
    // failure.
    SetPathVariable(L"DATADIR", dataFolder);

    const std::wstring program = ModuleFilePath();
    const size_t lastSeparator = program.rfind(L'\\');
    // Example: "C:\Tools\kyr.exe" gives "C:\Tools". A path with no backslash gives empty text,
    // which removes TOOLDIR.
    complete &= SetOrClear(L"TOOLDIR", lastSeparator == std::wstring::npos ? std::wstring()
                                                                           : program.substr(0, lastSeparator));

    // Its result is not part of complete; a missing component query only makes {...} references
    // fail.
    LoadInstallerComponentQuery();
    return complete;
}

bool ExpandScriptValue(std::wstring& value) {
    // A time-out prefix ("~5 ") is set aside with its space and put back in front unchanged.
    std::wstring prefix;
    std::wstring text = value;
    // Example: "~5 %TEMP%\a" keeps "~5 " and expands "%TEMP%\a". A value that starts with "~" but
    // holds no space is expanded whole.
    if (!value.empty() && value[0] == L'~') {
        const size_t space = value.find(L' ');
        if (space != std::wstring::npos) {
            prefix = value.substr(0, space + 1);
            text = value.substr(space + 1);
        }
    }

    bool used64 = false;
    bool resolved = true;
    // Kinds run in table order and stop at the first one that fails, so later kinds leave the text
    // untouched.
    for (const ReferenceKind& kind : kReferenceKinds) {
        if (!ExpandKind(text, kind, used64)) {
            resolved = false;
            break;
        }
    }
    // The value is rewritten even on failure. Under WOW64, "~5 %64NAME%\a" becomes "~5 64"
    // followed by NAME's 64-bit value and "\a"; elsewhere no "64" is added.
    value = prefix + (used64 && RunningUnderWow64() ? L"64" : L"") + text;
    return resolved;
}

bool ExpandEntry(const std::wstring& label, std::wstring& value, ActivityLog* activity) {
    // ACTNAME is set before expansion so that $ACTNAME$ in this value gives its own label; it
    // stays set after the call.
    SetPathVariable(L"ACTNAME", label);
    if (ExpandScriptValue(value)) return true;
    if (activity) activity->Write(ActivityType::Error, L"Unable to resolve : %s", value.c_str());
    return false;
}

}  // namespace kyr
