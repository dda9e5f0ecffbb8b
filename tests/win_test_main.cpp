// Entry of the Windows test programs: initialises COM for the main thread like the client does,
// and sets the log to a file of its own so that tests can read what was logged.
#include <gtest/gtest.h>
#include <windows.h>

#include "app/log.h"
#include "win/com.h"

int main(int argc, char** argv) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    kyr::ScopedCoInit com;
    kyr::SetLogFileName(L"WebKYRClient-tests.log");
    kyr::SetLogMask(kyr::kNormalLogMask);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
