#include "collect/wow64.h"

#include <atomic>

#include "base/log.h"

namespace kyr {

namespace {

// -1 unknown, 0 no, 1 yes.
std::atomic<int> g_wow64{-1};
std::atomic<int> g_override{-1};

}  // namespace

bool IsWow64(bool& wow64) {
    if (int forced = g_override.load(); forced >= 0) {
        wow64 = forced != 0;
        return true;
    }
    if (int known = g_wow64.load(); known >= 0) {
        wow64 = known != 0;
        return true;
    }
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32");
    auto isWow64Process =
        kernel ? reinterpret_cast<IsWow64ProcessFn>(::GetProcAddress(kernel, "IsWow64Process")) : nullptr;
    if (!isWow64Process) {
        // A platform without the call has no WOW64 layer either.
        g_wow64.store(0);
        wow64 = false;
        return true;
    }
    BOOL answer = FALSE;
    if (!isWow64Process(::GetCurrentProcess(), &answer)) {
        WriteLog(ErrorLog, L"IsWow64Process failed %ld", static_cast<long>(::GetLastError()));
        return false;
    }
    g_wow64.store(answer ? 1 : 0);
    wow64 = answer != FALSE;
    return true;
}

bool RunningUnderWow64() {
    bool wow64 = false;
    return IsWow64(wow64) && wow64;
}

bool StripWow64Prefix(std::wstring& target) {
    if (target.compare(0, 2, L"64") != 0) return false;
    target.erase(0, 2);
    return true;
}

REGSAM RegistryViewFlag(bool want64BitView) {
    return want64BitView && RunningUnderWow64() ? KEY_WOW64_64KEY : 0;
}

void OverrideWow64ForTesting(std::optional<bool> answer) {
    g_override.store(answer ? (*answer ? 1 : 0) : -1);
}

}  // namespace kyr
