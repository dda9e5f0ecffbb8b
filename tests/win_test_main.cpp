// Entry of the Windows test programs: initialises COM for the main thread like the client does,
// and sets the log to a file of its own so that tests can read what was logged.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/log.h"
#include "win/com.h"

int main(int argc, char** argv) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    kyr::ScopedCoInit com;
    // One log per test program, started afresh, so that programs run one after the other do not
    // fill each other's log up to the size at which it is cut back.
    wchar_t module[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring name = module;
    name = name.substr(name.find_last_of(L"\\/") + 1);
    name = L"WebKYRClient-" + name.substr(0, name.rfind(L'.')) + L".log";
    kyr::SetLogFileName(name.c_str());
    ::DeleteFileW(kyr::GetLogFilePath().c_str());
    kyr::SetLogMask(kyr::kNormalLogMask);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
