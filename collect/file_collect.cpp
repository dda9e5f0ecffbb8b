#include "collect/file_collect.h"

#include "base/log.h"
#include "collect/file_finder.h"

namespace kyr {

bool CKYRFileCollect::Collect(const std::wstring& target, const std::wstring& label) {
    if (!registerFile) {
        WriteLog(ErrorLog, L"No result creator to register files of %s", target.c_str());
        return false;
    }

    const bool view64 = target.compare(0, 2, L"64") == 0;
    FileFinder finder(&g_cancelRequested, status, view64);
    // Each file is registered as soon as it is found: a search of many files keeps no list of its own.
    finder.SetFoundCallback([&](const std::wstring& path) {
        if (CancelRequested()) return;
        registerFile(view64 ? L"64" + path : path, label);
        if (activity) activity->Write(ActivityType::Information, L"Collected File: %s", path.c_str());
    });
    finder.SearchFiles(view64 ? target.substr(2) : target);
    return true;
}

}  // namespace kyr
