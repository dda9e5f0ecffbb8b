/*
 * Maps collect types to their display names, and reads the summed kernel and user time that
 * CThreadTime measures from.
 */
#include "collect/collection_base.h"

namespace kyr {

const wchar_t* CollectTypeName(int type) {
    switch (type) {
        case kCollectFileVersion: return L"File version";
        case kCollectFile: return L"File";
        case kCollectRegistry: return L"Registry";
        case kCollectEventLog: return L"EventLog";
        case kCollectProcessList: return L"Process list";
        case kCollectExecute: return L"Process Execution";
        default: return L"";
    }
}

uint64_t CThreadTime::Now() const {
    FILETIME created{}, exited{}, kernel{}, user{};
    // A failed query reads as 0.
    if (!::GetThreadTimes(m_thread, &created, &exited, &kernel, &user)) return 0;
    auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // FILETIME counts 100-nanosecond units; Elapsed divides the difference by 10000 to get
    // milliseconds.
    return value(kernel) + value(user);
}

}  // namespace kyr
