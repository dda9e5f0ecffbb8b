#pragma once
// Process exit codes of the command-line modes (the wizard always ends with 0).

namespace kyr {

enum ExitCode : int {
    kExitOk = 0,
    kExitRunFailed = 1,       // the collection or its delivery failed, or the mode is not available
    kExitBadCommandLine = 2,  // the command line was refused (message mode)
    kExitStartupFailed = 3,   // no client data store, configuration or client resources
    kExitAlreadyRunning = 4,  // another instance runs on this machine
};

}  // namespace kyr
