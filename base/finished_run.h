#pragma once
// A finished local run's archive on its way to the user. After the run has built the archive and
// made the copy its configuration asks for, it hands this record to the waiting side through the
// status callback's RunOnWaitingThread(kJobLocalCollection, &record): the wizard then asks where
// to save, whether to upload, and moves on. The call is synchronous; archivePath follows a move.
#include <string>

namespace kyr {

class GeneralConfig;

struct FinishedRun {
    std::wstring archivePath;
    const GeneralConfig* config = nullptr;
};

}  // namespace kyr
