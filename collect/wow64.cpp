/*
 * Answers whether this process runs under WOW64, from a test override when one is set or otherwise
 * from QueryWow64, and derives the registry view flag from that answer.
 */
#include "collect/wow64.h"

#include <atomic>

#include "base/log.h"
#include "win/wow64_process.h"

namespace kyr {

namespace {

// -1 not overridden, 0 no, 1 yes.
std::atomic<int> g_override{-1};

}  // namespace

bool IsWow64(bool& wow64) {
    // A set override wins over the platform and never fails.
    if (int forced = g_override.load(); forced >= 0) {
        wow64 = forced != 0;
        return true;
    }
    if (!QueryWow64(wow64)) {
        WriteLog(ErrorLog, L"IsWow64Process failed %ld", static_cast<long>(::GetLastError()));
        return false;
    }
    return true;
}

bool RunningUnderWow64() {
    bool wow64 = false;
    return IsWow64(wow64) && wow64;
}

REGSAM RegistryViewFlag(bool want64BitView) {
    return want64BitView && RunningUnderWow64() ? KEY_WOW64_64KEY : 0;
}

void OverrideWow64ForTesting(std::optional<bool> answer) {
    g_override.store(answer ? (*answer ? 1 : 0) : -1);
}

}  // namespace kyr
