#pragma once
// Process-list collector: writes the names of the running processes, one per line (executable
// name without folder and extension, CRLF), to resultFolder + label in the ANSI code page
// without byte order mark. The engine runs it once per run with the label "Process_List.txt".
#include <windows.h>

#include <string>
#include <vector>

#include "collect/collection_base.h"

namespace kyr {

class CKYRProcessCollect : public CKYRCollectionBase {
public:
    // True when the list was written completely, or when the run was cancelled during the
    // enumeration (no file then). False when the enumeration cannot start, the system version
    // cannot be read, or the file cannot be written.
    bool Collect(const std::wstring& target, const std::wstring& label) override;

    // The two ways of listing processes. Each fills names (executable names as the platform gives
    // them) and returns false when it cannot run at all. Windows NT 4.0 has only the
    // process-status library; every later system has Toolhelp snapshots.
    static bool EnumerateWithProcessStatus(std::vector<std::wstring>& names);
    static bool EnumerateWithSnapshot(std::vector<std::wstring>& names);

    // "C:\Windows\System32\svchost.exe" -> "svchost"; "my.app.exe" -> "my.app".
    static std::wstring ProcessLineName(const std::wstring& exeName);
};

}  // namespace kyr
