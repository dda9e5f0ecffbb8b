#include "win/wow64_process.h"

#include <atomic>

namespace kyr {

namespace {

// -1 unknown, 0 no, 1 yes.
std::atomic<int> g_wow64{-1};

}  // namespace

bool QueryWow64(bool& wow64) {
    if (int known = g_wow64.load(); known >= 0) {
        wow64 = known != 0;
        return true;
    }
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32");
    auto isWow64Process =
        kernel ? reinterpret_cast<IsWow64ProcessFn>(::GetProcAddress(kernel, "IsWow64Process")) : nullptr;
    BOOL answer = FALSE;
    // A platform without the call has no WOW64 layer either.
    if (isWow64Process && !isWow64Process(::GetCurrentProcess(), &answer)) return false;
    g_wow64.store(answer ? 1 : 0);
    wow64 = answer != FALSE;
    return true;
}

}  // namespace kyr
