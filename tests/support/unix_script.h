#pragma once
// Runs a shell script of the host system from a test program under Wine (for GNU tar and the
// like). Wine starts Unix programs when given their path but does not wait for them, so the
// script leaves a marker file when it is done. nullopt when not running under Wine.
#include <windows.h>

#include <optional>
#include <string>

#include "win/fs.h"
#include "win/text.h"

namespace kyr::test {

inline std::optional<std::string> UnixPath(const std::wstring& path) {
    using Fn = char*(CDECL*)(LPCWSTR);
    auto toUnix = reinterpret_cast<Fn>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
    if (!toUnix) return std::nullopt;
    char* unix = toUnix(path.c_str());
    if (!unix) return std::nullopt;
    std::string result = unix;
    ::HeapFree(::GetProcessHeap(), 0, unix);
    return result;
}

// Runs `commands` in `folder` (ends in a backslash); gives their combined output, or a line saying
// that the script did not finish within a minute.
inline std::optional<std::string> RunUnixScript(const std::wstring& folder, const std::string& commands) {
    auto unixFolder = UnixPath(folder);
    if (!unixFolder || !FileExists(L"Z:\\bin\\sh")) return std::nullopt;
    const std::wstring done = folder + L"unix-done";
    ::DeleteFileW(done.c_str());
    const std::string script = "cd '" + *unixFolder + "' || exit 1\n{\n" + commands + "\n} > unix-out.txt 2>&1\n"
                               "touch unix-done\n";
    const std::wstring scriptPath = folder + L"unix-run.sh";
    if (!WriteWholeFile(scriptPath, script.data(), script.size())) return std::nullopt;
    auto unixScript = UnixPath(scriptPath);
    if (!unixScript) return std::nullopt;
    std::wstring command = L"Z:\\bin\\sh \"" + Utf8ToWide(*unixScript) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                          &process)) {
        return std::nullopt;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    for (int waited = 0; waited < 60000 && !FileExists(done); waited += 20) ::Sleep(20);
    if (!FileExists(done)) return std::string("the Unix script did not finish within a minute");
    auto output = ReadWholeFile(folder + L"unix-out.txt");
    return output ? std::string(output->begin(), output->end()) : std::string();
}

}  // namespace kyr::test
