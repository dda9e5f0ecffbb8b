#include "app/startup.h"

#include "app/log.h"

namespace kyr {

int ClientMain() {
    SetLogFileName(L"WebKYRClient.log");
    SetLogMask(kNormalLogMask);
    WriteLog(InformationLog, L"Starting logged WebKYRClient");
    return 0;
}

}  // namespace kyr
